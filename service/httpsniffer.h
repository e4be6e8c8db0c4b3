#pragma once

#include "blockpagerequest.h"
#include "loglimiter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(httpsniffer)

// One browser request waiting in the relay's queue.
struct GetData
{
    QPointer<QTcpSocket> client; // not owned; null once the browser has gone
    QByteArray request;          // the rewritten request, ready to send
    QString host;                // the block-page server's address, the value of "blockpage"
    QByteArray answer;           // the relay's own answer instead of a fetch (kept in line behind earlier ones)
    bool closeAfter = false;     // close the browser connection after the answer
};

// The block-page relay on 127.0.0.1:13107: fetches the block page for a browser from the block-page server,
// with the device's token added, and hands the answer back unchanged. Requests are served one at a time, in
// arrival order; every wait is asynchronous, so the rest of the service keeps running meanwhile. Any local
// program can connect, so what one of them can make the relay hold is bounded.
class HTTPSniffer : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        // Browser connections at once; further ones wait in the listen backlog and hold no descriptor here.
        int maxConnections = 256;
        // A browser connection with nothing asked and nothing moving is closed after this long; so is one that
        // takes none of its answers.
        int idleTimeoutMs = 5000;
        // Requests in the queue, of one browser connection and of all. A browser connection whose requests fill
        // its share is not read until one is answered: what it sends waits in its socket. A request that finds
        // the whole queue full is answered "503 Service Unavailable" at once, so no request waits longer than
        // the queue's length times the answer time limit.
        int maxQueuedPerBrowser = 2;
        int maxQueued = 8;
        // Answers that a browser has not taken yet; beyond this its connection is not read either.
        qint64 maxUnsentPerBrowser = qint64(256) * 1024;
        // A block-page server that has not finished its page by then is cut short: what came is forwarded.
        // One that has sent nothing gets "504" for this request and for those queued for it meanwhile, which
        // are not sent. With one request out at a time, this bounds every wait in the queue.
        int answerTimeoutMs = 5000;
    };

    explicit HTTPSniffer(QObject *parent = nullptr);
    void setLimits(const Limits &newLimits) { limits = newLimits; }

    static constexpr int closeTimeoutMs = 1000;
    static constexpr int connectTimeoutMs = 1000;
    // After a failed accept (no descriptor left, say) Qt stops accepting; the relay tries again after this.
    static constexpr int acceptRetryMs = 1000;

private slots:
    void slotNewConnection();
    void slotDeleteLater();
    void slotReadyReadLocal();
    void slotReadyReadRemote();

private:
    enum class Phase
    {
        Idle,       // nothing asked of the block-page server
        Closing,    // the connection to another address is closing
        Connecting, // connecting for the head request
        Waiting,    // the head request is out, its answer is coming
    };

    struct Browser
    {
        QByteArray buffer;      // the start of a request whose blank line has not arrived
        bool refused = false;   // answered with an error and about to be closed: further bytes are ignored
        int queued = 0;         // its entries in the queue
        bool waiting = false;   // not read for want of room; in `waitingBrowsers`
        QTimer *idle = nullptr; // owned by the connection
    };

    QString createRequest(QByteArray &request, blockpage::Verdict *verdict);
    bool connectRemote();
    void sendToRemote();
    void sendToLocal();

    void readBrowser(QTcpSocket *client);
    bool hasRoom(const QTcpSocket *client, const Browser &browser) const;
    void enqueue(const GetData &data);
    void dequeued(const GetData &data);
    void readWaitingBrowsers();
    void browserIdle(QTcpSocket *client);
    void dropBrowser(QTcpSocket *client);
    void acceptFailed();
    void pauseAccepting(const QString &reason);
    void logAcceptSummaries();
    void answerLocally(QTcpSocket *client, const QByteArray &answer, bool closeAfter);
    void startConnecting();
    void writeHead();
    void answerHead(QByteArray answer, bool closeAfter);
    void endHeadCutShort(bool stalled);
    void stateChangedRemote();
    void timeoutRemote();

    QTcpServer *tcpServer = nullptr;
    QTcpSocket *remoteSocket = nullptr;
    QList<GetData> queue;
    QByteArray response;
    bool busy = false;

    QTimer *timerRemote = nullptr;
    Phase phase = Phase::Idle;
    QHash<QTcpSocket *, Browser> browsers;
    QList<QTcpSocket *> waitingBrowsers; // in the order they ran out of room
    Limits limits;
    QTimer *acceptRetryTimer = nullptr;
    QElapsedTimer clock;
    LogLimiter acceptFailures{60000}; // a line a minute: any local user can run the service out of descriptors
    bool reusedConnection = false;    // the head went out on a connection kept from an earlier request
    bool retried = false;
};
