#pragma once

#include "loglimiter.h"
#include "page.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

class CabinetEngine;
class QMovie;

namespace Ui {
class Browser;
}

// Page 2, the account's web cabinet: opens it with the credentials in a Basic authorization header, keeps the
// user inside it, and takes leaving it in the middle of a cabinet navigation as a sign-out. The web view, and
// with it the engine's libraries and processes, comes into being on the first opening, so that a program that only
// idles in the tray never pays for the engine. While the window is hidden the page is discarded (the way back
// goes through the PIN screen, which opens the start page anew); the PIN screen makes it ready again.
class Browser : public Page
{
    Q_OBJECT

public:
    // origins: further https origins of the cabinet's own that its pages may load from (the build's setting).
    Browser(QWidget *parent, QString title, QString home, QStringList origins = QStringList());
    ~Browser() override;

    void setUserData(QString credentials) { userdata = std::move(credentials); }

    // Whether a cabinet navigation is under way (for the tests of the state table).
    bool isLoadingCabinet() const { return loadingCabinet; }

    // Whether the engine's page is gone (never made, or discarded while hidden).
    bool isDiscarded() const;

public slots:
    void slotShow();
    // The version check the gear started got no answer: the gear works again and says so.
    void slotVersionCheckFailed();
    // The engine started, its page made with nothing loaded, while the PIN is typed: so that neither the engine's
    // start nor a discarded page's return is paid after it. Only while the window shows.
    void slotPrepare();
    // The window was hidden: the page goes, with its renderer; cookies stay.
    void slotDiscard();
    // The page comes forward again without the PIN (the update screen's way back): a discarded page opens the
    // start page anew, a live one stays as it is.
    void slotReopen();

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
    // The engine's page went by itself: the page shows nothing until the next opening.
    void slotEngineEnded();

private:
    bool createView();
    void setStopRole();
    void setReloadRole();
    void logRefusal(const QString &kind, const QString &origin);
    void writeRefusalSummaries();

    std::unique_ptr<Ui::Browser> ui;
    QMovie *movie = nullptr;
    QString home;
    QStringList origins;
    QString userdata;
    bool loadingCabinet = false;

    CabinetEngine *engine = nullptr;
    QMetaObject::Connection refreshStopConnection;

    // A page can provoke refusals without end: one line per kind and origin a minute, then a count.
    LogLimiter refusals{60000};
    QHash<QString, quint64> refusalKeys;
    QHash<quint64, QString> refusalTexts;
    QElapsedTimer clock;
    QTimer summaryTimer;
};
