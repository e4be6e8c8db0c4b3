#pragma once

#include "page.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <memory>

class QMovie;
class QTimer;
class WebClient;

namespace Ui {
class Authentication;
}

Q_DECLARE_LOGGING_CATEGORY(authentication)

// The login screen: e-mail and password, tested against the web API ("getLimitedProfile" with five empty
// parameters). A success hands the user data (Base64 of e-mail, ":" and password) to the sign-in controller;
// three refusals of the credentials in a row lock the button for 10 s; a server that could not be asked says so
// and counts nothing. It also clears the stored sign-in.
class Authentication : public Page
{
    Q_OBJECT

public:
    static constexpr quint16 maxFailures = 2; // the third failure in a row locks

    // lockMs: how long the button stays locked after the third failure (lockout::intervalMs in the program).
    // client: the program's web client for the web API (strUrlAPI); one of its own when none is given.
    Authentication(QWidget *parent, QString title, QString settingsPath, int lockMs, WebClient *client = nullptr);
    ~Authentication() override;

    void showEnter();
    // True when the stored "userdata" is empty.
    bool isEmpty() const;
    void setStatusWrong(QString text);
    // The login request's limit; its expiry is a failure that does not count towards the lock-out.
    void setRequestTimeout(int milliseconds) { requestTimeout = milliseconds; }

public slots:
    void slotClear();

signals:
    void signalSuccess(QString userData);
    void signalClose();
    void signalNewVersion(bool available);
    void signalGetUpdate();

private slots:
    void slotAuthentication();
    void slotEnter();
    void slotFinished();
    void slotClickedEye();
    void slotNewVersion(bool shown);

private:
    void authenticationAbility();
    void startTimer();
    void timerTimeout();
    void zeroingCounterWrongMP() { counterWrongMP = 0; }
    void showLoading();
    void hideLoading();
    bool locked() const { return lockTimer != nullptr; }

    std::unique_ptr<Ui::Authentication> ui;
    QString settingsPath;
    WebClient *web = nullptr;
    QMovie *movie = nullptr;
    QByteArray userData;
    quint16 counterWrongMP = 0;
    bool busy = false;
    int requestTimeout;
    int lockInterval;
    QTimer *lockTimer = nullptr;
    QTimer *tickTimer = nullptr;
};
