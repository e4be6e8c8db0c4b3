#pragma once

#include "page.h"

#include <QLoggingCategory>
#include <QString>
#include <QTimer>

#include <memory>

class AgentGUI;
class QMovie;

namespace Ui {
class CheckerVersion;
}

Q_DECLARE_LOGGING_CATEGORY(checker_version)

// Page 3: offers a newer version, shows the download's progress and completes the installation on request.
// It never talks to the network itself: every action is a command to the service.
class CheckerVersion : public Page
{
    Q_OBJECT
    friend class AgentGUI; // wires the service's results to the private slots

public:
    enum Condition
    {
        Idle,
        NewVersion,
        Downloading,
        UpdateFinished,
    };
    Q_ENUM(Condition)

    // How long a version check (signalGetVersion) waits for the service's answer before it has failed.
    static constexpr int versionCheckTimeoutMs = 30000;

    CheckerVersion(QWidget *parent, QString title, QString currentVersion);
    ~CheckerVersion() override;

    void setVersionCheckTimeout(int milliseconds) { versionCheckTimer.setInterval(milliseconds); }

    void setStatus(Condition condition);
    int getStatus() const { return status; }
    void setBackWidget(QWidget *widget) { backWidget = widget; }
    QWidget *getBackWidget() const { return backWidget; }

public slots:
    void slotVersions(QString versions);
    void slotShow();

private slots:
    void slotChangeStatus();
    void slotDownloadProgress(QString percent);
    void slotDownloadedSuccess();
    void slotDownloadedWrong();
    void slotClickedButtonUpdate();

signals:
    void signalChangeStatus();
    void signalClose();
    void signalRemindLater();
    void signalNewVersion(bool available);
    void signalGetVersion();
    void signalUpdate();
    void signalCancelDownload();
    void signalCompleteUpdate();
    // A version check got no usable answer in time.
    void signalVersionCheckFailed();

private:
    void conditionNewVersion();
    void conditionDownloading();
    void conditionUpdateFinished();

    std::unique_ptr<Ui::CheckerVersion> ui;
    QMovie *movie = nullptr;
    QString currentVersion;
    QString newVersion;
    QWidget *backWidget = nullptr;
    Condition status = Idle;
    QTimer versionCheckTimer;
    // The last download failed: the offer says so until the next try.
    bool downloadFailed = false;
};
