#pragma once

#include "blockpagerequest.h"

#include <QByteArray>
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
// arrival order; every wait is asynchronous, so the rest of the service keeps running meanwhile.
class HTTPSniffer : public QObject
{
    Q_OBJECT

public:
    explicit HTTPSniffer(QObject *parent = nullptr);

    static constexpr int closeTimeoutMs = 1000;
    static constexpr int connectTimeoutMs = 1000;
    // A block-page server that has not finished its page by then is cut short: what came is forwarded.
    static constexpr int answerTimeoutMs = 5000;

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
        QByteArray buffer;    // the start of a request whose blank line has not arrived
        bool refused = false; // answered with an error and about to be closed: further bytes are ignored
    };

    QString createRequest(QByteArray &request, blockpage::Verdict *verdict);
    bool connectRemote();
    void sendToRemote();
    void sendToLocal();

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
    bool reusedConnection = false; // the head went out on a connection kept from an earlier request
    bool retried = false;
};
