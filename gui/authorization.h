#pragma once

#include "credentialstore.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class AgentGUI;
class Authentication;
class MasterPass;
class QStackedWidget;
class QVBoxLayout;

Q_DECLARE_LOGGING_CATEGORY(authorization)

// Page 1, the sign-in: the login screen (page 0) on a first start or after a sign-out, the PIN screen (page 1)
// from then on. The user data is stored sealed under a key derived from the PIN (credentialstore); a PIN that
// opens it goes to the service with the device check, whose answer signs the user in or out.
class Authorization : public QWidget
{
    Q_OBJECT
    friend class AgentGUI; // wires the service's answers to the private slots

public:
    // Above the service's own worst case for a device check (sequential requests of 30 s each).
    static constexpr int deviceCheckTimeoutMs = 180000;

    // lockMs: the lock-out of the login and PIN screens after three failures (lockout::intervalMs in the program).
    Authorization(QWidget *parent, QString title, QString conf, QString home, int lockMs);
    ~Authorization() override;

    void setDeviceCheckTimeout(int milliseconds) { deviceCheckTimer.setInterval(milliseconds); }
    // The cost of the key derivation for PINs stored from now on (a record keeps its own).
    void setKeyLimits(const credentialstore::Limits &limits) { keyLimits = limits; }

public slots:
    void slotShow();

signals:
    void signalLogout();
    void signalSuccess(QString userData);
    void signalClose();
    void signalNewVersion(bool available);
    void signalGetUpdate();
    void signalCheckUID(QByteArray userData);
    // The PIN screen is shown to enter the PIN: a sign-in may follow within seconds.
    void signalEnterPin();

private slots:
    void slotGoCreateMasterPass(QString userData);
    void slotHashingAndSaveMP(QString mp);
    void slotEnterMP(QString mp);
    void slotStatusCheckUID(uchar status);
    // The control channel failed: a device check on its way gets no answer any more.
    void slotErrorConnection();

private:
    void inputAuthenticationData() const;
    void inputMasterPass();
    void createMasterPass();
    // Derives the PIN's key under the record off the GUI thread, then runs done on it (null key: failed),
    // unless other work has begun on the sign-in meanwhile.
    void deriveThen(const QString &pin, const QByteArray &mp, std::function<void(const credentialstore::Key &)> done);
    // False (logged) when the record did not reach the disk.
    bool store(const QByteArray &mp, const QByteArray &sealed);
    // A right PIN: the user data goes to the service.
    void accept(QByteArray &plain);
    void deviceCheckFailed();

    QString settingsPath;
    QByteArray userData;
    QStackedWidget *stackedWidget = nullptr;
    QVBoxLayout *mainLayout = nullptr;
    Authentication *authentication = nullptr;
    MasterPass *masterPass = nullptr;
    QTimer deviceCheckTimer;
    bool deviceCheckPending = false;
    // Counts the starts of work on the sign-in; a derivation that finds another number when done is stale.
    quint64 work = 0;
    credentialstore::Limits keyLimits = credentialstore::defaultLimits;
};
