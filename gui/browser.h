#pragma once

#include <QMetaObject>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>

class CabinetEngine;
class QMovie;

namespace Ui {
class Browser;
}

// Page 2, the account's web cabinet: opens it with the credentials in a Basic authorization header, keeps the
// user inside it, and takes leaving it in the middle of a cabinet navigation as a sign-out. The web view, and
// with it the engine's libraries and processes, comes into being on the first opening, so that a program that only
// idles in the tray never pays for the engine.
class Browser : public QWidget
{
    Q_OBJECT

public:
    Browser(QWidget *parent, QString title, QString home);
    ~Browser() override;

    void setUserData(QString credentials) { userdata = std::move(credentials); }

    // Whether a cabinet navigation is under way (for the tests of the state table).
    bool isLoadingCabinet() const { return loadingCabinet; }

public slots:
    void slotShow();
    // The version check the gear started got no answer: the gear works again and says so.
    void slotVersionCheckFailed();

signals:
    void signalLogout();
    void signalClose();
    void signalNewVersion(bool available);
    void signalGetUpdate();

private slots:
    void slotLoadingFinished(bool ok);
    void slotChangedURL(const QUrl &url);
    void slotLogout();
    void slotCabinetNavigation() { loadingCabinet = true; }
    void slotSetValueProgressBar(int value);
    void slotNewVersion(bool available);
    void slotGetUpdate();
    void slotStop();
    void slotReload();

private:
    bool createView();
    void setStopRole();
    void setReloadRole();

    std::unique_ptr<Ui::Browser> ui;
    QMovie *movie = nullptr;
    QString home;
    QString userdata;
    bool loadingCabinet = false;

    CabinetEngine *engine = nullptr;
    QMetaObject::Connection refreshStopConnection;
};
