#pragma once

#include "pendingqueries.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>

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

private slots:
    void slotReadyReadLocal();
    void slotConnectRemote();
    void slotReadyReadRemote();
    void slotStateChangedRemote(QAbstractSocket::SocketState state);
    void slotBindLocal();

private:
    bool preparationMessage(QByteArray &message);
    void sendToRemote(QByteArray &message);
    void sendToLocal(QByteArray &message);

    QUdpSocket *localSocket = nullptr;
    QUdpSocket *remoteSocket = nullptr;
    PendingQueries pendingQueries;
    QTimer *timerReconnect = nullptr;
    QTimer *timerBind = nullptr;
    const QHostAddress remoteAddress;
    // Reused for every datagram, so that forwarding allocates nothing.
    QByteArray buffer;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
};
