#pragma once

#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

class WebClient;

Q_DECLARE_LOGGING_CATEGORY(checker_uid)

// Keeps this machine registered as an agent of the user's account: confirms the stored device UID with the
// web API or registers the device anew, stores UID, token and profile id, reports the host name, and repeats
// the confirmation every 10 minutes while registration holds.
class CheckerUID : public QObject
{
    Q_OBJECT

public:
    // Without a client of its own the checker makes one for strUrlAPI.
    explicit CheckerUID(QObject *parent = nullptr, WebClient *web = nullptr);

    // The address getHost() connects to in order to learn the machine's own address (8.8.8.8, port 53).
    void setProbeAddress(const QHostAddress &address, quint16 port = 53);
    // The time limit of every request and of each wait of getHost().
    void setTransferTimeout(int milliseconds);

public slots:
    // The "CHECKUID" argument: Base64 of the account's login, ":" and password.
    void slotCheckUID(QByteArray userdata);

signals:
    // channel::DeviceRegistered when the device is registered and confirmed, DeviceUnchecked when the web API
    // could not be asked or its answer not stored, DeviceRefused otherwise.
    void signalStatusCheckUID(quint8 status);

private slots:
    void slotCheckUID();

private:
    bool getUID();
    void updateIP();
    QString getIP();
    QString getHost();

    // Posts the body and waits for the reply in a local event loop; false (logged) on a transport or HTTP error.
    // A call with credentials that learnt nothing of them (no answer, a server error) marks the run unchecked,
    // one that got an answer unmarks it.
    bool call(const QByteArray &body, bool withCredentials, const char *operation, QByteArray *reply);

    WebClient *web = nullptr;
    QString credentials;
    QTimer checkTimer;

    QHostAddress probeAddress;
    quint16 probePort = 53;
    int transferTimeout;
    bool unchecked = false;
};
