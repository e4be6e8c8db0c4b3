#pragma once

#include "pendingqueries.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>

#include <memory>

class QSocketNotifier;
class QTimer;
class QUdpSocket;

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
    void watch(QUdpSocket *socket, QSocketNotifier *&notifier, void (DNSSnifferUDP::*slot)());

    struct Batch;

    QUdpSocket *localSocket = nullptr;
    QUdpSocket *remoteSocket = nullptr;
    PendingQueries pendingQueries;
    QTimer *timerReconnect = nullptr;
    QTimer *timerBind = nullptr;
    const QHostAddress remoteAddress;
    // Reused for every datagram, so that forwarding allocates nothing.
    std::unique_ptr<Batch> batch;
    QSocketNotifier *notifierLocal = nullptr;
    QSocketNotifier *notifierRemote = nullptr;
};
