#pragma once

#include "loglimiter.h"
#include "pendingqueries.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTcpSocket;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(dnssniffer_tcp)

// The local DNS server for TCP on 127.0.0.1:53: tags every query with the account's token and forwards it over
// one connection, shared by all clients, to the filtering resolver; replies go back to the connection that
// asked, unchanged but for the client's own ID.
//
// Every local user may connect, so what one connection can hold is bounded: the forwarder stops reading from
// a client whose unanswered queries or unsent answers reach their bound, and reads on once they fall below.
class DNSSnifferTCP : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        // Connections at once; a newcomer beyond it takes the place of the one idle longest, or is closed at
        // once when none is idle (none without unanswered queries and unsent answers).
        int maxConnections = 256;
        // A connection without unanswered queries and without any traffic for this long is closed (RFC 7766).
        int idleTimeoutMs = 10000;
        int maxUnansweredPerClient = 128;
        int maxUnsentBytesPerClient = 64 * 1024;
        // A zone transfer goes on while its client reads; a client that leaves more than this unread of it is
        // closed.
        int maxUnsentTransferBytes = 4 * 1024 * 1024;
        // Queries held while the connection to the resolver is being made; more are dropped (clients retry).
        int maxHeldQueries = 512;
        // Bytes held for the resolver or written to it and not yet sent; beyond it queries are dropped.
        int maxUpstreamBytes = 1024 * 1024;
    };

    explicit DNSSnifferTCP(QObject *parent = nullptr);
    explicit DNSSnifferTCP(const Limits &bounds, QObject *parent = nullptr);
    ~DNSSnifferTCP() override;

private slots:
    void slotNewConnection();
    void slotReadyReadLocal();
    void slotConnectRemote();
    void slotReadyReadRemote();
    void slotStateChangedRemote(QAbstractSocket::SocketState state);
    void slotWriteLocal();
    void slotCloseIdle();
    void slotResumeAccepting();

private:
    struct Client;

    int preparationMessage(Client &client, const char *query, int length, quint32 token);
    void sendToRemote(Client &client, const char *query, int length, quint32 token);
    void sendToLocal(const char *reply, int length, qint64 now);

    Client *clientFor(quint64 key) const;
    void addClient(int fd, qint64 now);
    bool closeIdlest();
    void closeClient(Client &client);
    // Forwards the whole queries at the front of `data` while the client is within its bounds; returns the
    // bytes taken, or -1 when the stream is out of step (the client is then closed).
    int forward(Client &client, const char *data, int size);
    void forwardBuffered(Client &client);
    bool overLimits(const Client &client) const;
    void flush(Client &client, qint64 now);
    // Marks a client whose counts changed; settle() then lets it read on, or closes it when it has
    // half-closed and everything it asked is answered.
    void touch(Client &client);
    void settle();
    void dropHeld();

    int forwarding = 0;
    bool settling = false;
    const Limits limits;
    int tcpServer = -1; // the listening socket
    QSocketNotifier *serverNotifier = nullptr;
    PendingQueries pendingQueries;
    QTcpSocket *remoteSocket = nullptr;
    QTimer *timerReconnect = nullptr;
    QTimer *timerIdle = nullptr;
    QTimer *timerAccept = nullptr;
    const QHostAddress remoteAddress;

    // Indexed by descriptor. A client's key joins a serial that is never reused to its descriptor, so that a
    // late reply cannot reach a newcomer on the same descriptor.
    std::vector<std::unique_ptr<Client>> clients;
    int clientCount = 0;
    quint64 nextSerial = 1;
    std::vector<quint64> touched;
    std::vector<quint64> unflushed;
    QByteArray remoteStream;
    QByteArray held; // framed, tagged queries waiting for the connection to come up
    int heldCount = 0;
    // One framed message at a time is built here, and each client read lands here first, so that
    // forwarding allocates nothing.
    std::unique_ptr<char[]> frame;
    std::unique_ptr<char[]> readBuffer;

    // What any client can cause at will is logged at most once a minute per kind, with the count of the others
    // since the last line of that kind.
    enum LimitedLine : quint64
    {
        BadFrame,
        Refused,
        TransferUnread,
        AcceptFailed
    };
    LogLimiter limitedLines;
};
