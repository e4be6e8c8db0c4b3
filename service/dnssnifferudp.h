#pragma once

#include "pendingqueries.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>

#include <memory>

class QSocketNotifier;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(dnssniffer_udp)

// The local DNS server for UDP on 127.0.0.1:53: tags every query with the account's token and forwards it
// to the filtering resolver; replies go back unchanged but for the client's own ID.
class DNSSnifferUDP : public QObject
{
    Q_OBJECT

public:
    explicit DNSSnifferUDP(QObject *parent = nullptr);
    ~DNSSnifferUDP() override;

private slots:
    void slotReadyReadLocal();
    void slotConnectRemote();
    void slotReadyReadRemote();
    void slotStateChangedRemote(QAbstractSocket::SocketState state);
    void slotBindLocal();

private:
    int preparationMessage(char *message, int size, quint64 client, quint32 token, qint64 now);
    // Forward the batch's first `received` datagrams, as read from the local or the remote socket.
    void sendToRemote(int received);
    void sendToLocal(int received);
    // A non-blocking datagram socket with its read notifier; -1 (logged) when the system gives none.
    int openSocket(QSocketNotifier *&notifier, void (DNSSnifferUDP::*slot)());

    struct Batch;

    // Plain descriptors, each watched by its one notifier: the forwarder reads and writes them itself.
    int localSocket = -1;
    int remoteSocket = -1;
    PendingQueries pendingQueries;
    QTimer *timerReconnect = nullptr;
    QTimer *timerBind = nullptr;
    const QHostAddress remoteAddress;
    // Reused for every datagram, so that forwarding allocates nothing.
    std::unique_ptr<Batch> batch;
    QSocketNotifier *notifierLocal = nullptr;
    QSocketNotifier *notifierRemote = nullptr;
    bool localBound = false;
    bool remoteConnected = false;
};
