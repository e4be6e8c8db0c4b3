#pragma once

#include "pendingqueries.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>

#include <memory>

class QTcpServer;
class QTcpSocket;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(dnssniffer_tcp)

// The local DNS server for TCP on 127.0.0.1:53: tags every query with the account's token and forwards it over
// one connection, shared by all clients, to the filtering resolver; replies go back to the connection that
// asked, unchanged but for the client's own ID.
class DNSSnifferTCP : public QObject
{
    Q_OBJECT

public:
    explicit DNSSnifferTCP(QObject *parent = nullptr);

    // Queries held while the connection to the resolver is being made; more are dropped (clients retry).
    static constexpr int maxHeldQueries = 512;

private slots:
    void slotNewConnection();
    void slotDeleteLater();
    void slotReadyReadLocal();
    void slotConnectRemote();
    void slotReadyReadRemote();
    void slotStateChangedRemote(QAbstractSocket::SocketState state);

private:
    struct Client
    {
        quint64 serial = 0; // never reused, unlike the socket's address, so a late reply cannot reach a newcomer
        QByteArray stream;  // the start of a query not yet complete
    };

    int preparationMessage(const char *query, int length, quint32 token);
    void sendToRemote(const char *query, int length, quint32 token);
    void sendToLocal(const char *reply, int length, qint64 now);

    QTcpServer *tcpServer = nullptr;
    PendingQueries pendingQueries;
    QTcpSocket *remoteSocket = nullptr;
    QTimer *timerReconnect = nullptr;
    const QHostAddress remoteAddress;

    QHash<QTcpSocket *, Client> clients;
    QHash<quint64, QTcpSocket *> clientsBySerial;
    quint64 nextSerial = 1;
    quint64 currentClient = 0; // the connection whose query is being prepared
    QByteArray remoteStream;
    QByteArray held; // framed, tagged queries waiting for the connection to come up
    int heldCount = 0;
    // One framed message at a time is built here, so that forwarding allocates nothing.
    std::unique_ptr<char[]> frame;
};
