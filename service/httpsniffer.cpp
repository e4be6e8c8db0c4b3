#include "httpsniffer.h"

#include "constants.h"
#include "descriptorreserve.h"
#include "userdata.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

Q_LOGGING_CATEGORY(httpsniffer, "HTTPSNIFFER")

namespace {
constexpr quint16 relayPort = 13107;
constexpr quint16 blockPagePort = 80;
const QByteArray pageEnd = QByteArrayLiteral("</html>");
} // namespace

HTTPSniffer::HTTPSniffer(QObject *parent) : QObject(parent)
{
    clock.start();
    tcpServer = new QTcpServer(this);
    // Qt accepts ahead into a list of its own; one there at a time keeps the descriptors within the bound.
    tcpServer->setMaxPendingConnections(1);
    connect(tcpServer, &QTcpServer::newConnection, this, &HTTPSniffer::slotNewConnection);
    if (!tcpServer->listen(QHostAddress::LocalHost, relayPort)) {
        qCDebug(httpsniffer) << "HTTP (TCP) server is not started";
        tcpServer->close();
        return;
    }
    connect(tcpServer, &QTcpServer::acceptError, this, &HTTPSniffer::acceptFailed);
    acceptRetryTimer = new QTimer(this);
    acceptRetryTimer->setSingleShot(true);
    connect(acceptRetryTimer, &QTimer::timeout, this, [this] {
        logAcceptSummaries();
        if (browsers.size() < limits.maxConnections)
            tcpServer->resumeAccepting();
    });

    remoteSocket = new QTcpSocket(this);
    connect(remoteSocket, &QTcpSocket::readyRead, this, &HTTPSniffer::slotReadyReadRemote);
    // Queued: Qt emits the state change before it has finished closing, and a new connection must not be made
    // from inside it. The handler looks at the state the socket is in when it runs.
    connect(remoteSocket, &QTcpSocket::stateChanged, this, &HTTPSniffer::stateChangedRemote, Qt::QueuedConnection);
    timerRemote = new QTimer(this);
    timerRemote->setSingleShot(true);
    connect(timerRemote, &QTimer::timeout, this, &HTTPSniffer::timeoutRemote);

    qCDebug(httpsniffer) << "CREATE";
}

void HTTPSniffer::slotNewConnection()
{
    while (browsers.size() < limits.maxConnections) {
        QTcpSocket *client = tcpServer->nextPendingConnection(); // also resumes accepting
        if (!client)
            break;
        if (descriptorreserve::intoReserve(int(client->socketDescriptor()))) {
            // As good as no descriptor left: the rest is the service's own.
            client->abort();
            client->deleteLater();
            tcpServer->pauseAccepting();
            pauseAccepting(QStringLiteral("no descriptor to spare"));
            return;
        }
        Browser browser;
        browser.idle = new QTimer(client);
        browser.idle->setSingleShot(true);
        browser.idle->setInterval(limits.idleTimeoutMs);
        browser.idle->start();
        browsers.insert(client, browser);
        // Qt stops reading from the socket once this much waits unread, so a browser that is not read is
        // held back by its own socket.
        client->setReadBufferSize(qint64(16) * 1024);
        connect(client, &QTcpSocket::readyRead, this, &HTTPSniffer::slotReadyReadLocal);
        connect(client, &QTcpSocket::disconnected, this, &HTTPSniffer::slotDeleteLater);
        connect(client, &QTcpSocket::bytesWritten, this, [this, client] {
            const auto found = browsers.constFind(client);
            if (found == browsers.constEnd())
                return;
            found->idle->start();
            if (found->waiting && client->bytesToWrite() < limits.maxUnsentPerBrowser)
                readWaitingBrowsers();
        });
        connect(browser.idle, &QTimer::timeout, this, [this, client] { browserIdle(client); });
        // A connection that waited in Qt's list may have read its request there, with no one listening.
        if (client->bytesAvailable() > 0)
            readBrowser(client);
    }
    if (browsers.size() >= limits.maxConnections)
        tcpServer->pauseAccepting();
    sendToRemote();
}

void HTTPSniffer::slotDeleteLater()
{
    auto *client = qobject_cast<QTcpSocket *>(sender());
    if (client)
        dropBrowser(client);
}

void HTTPSniffer::dropBrowser(QTcpSocket *client)
{
    if (browsers.remove(client) == 0)
        return;
    waitingBrowsers.removeOne(client);
    client->deleteLater();
    if (browsers.size() < limits.maxConnections && tcpServer->isListening() && !acceptRetryTimer->isActive()) {
        tcpServer->resumeAccepting();
        slotNewConnection();
    }
}

// A browser connection with nothing asked and nothing moving is closed; so is one that has taken none of its
// answers for that long (closing it gracefully would wait for it forever).
void HTTPSniffer::browserIdle(QTcpSocket *client)
{
    const auto found = browsers.find(client);
    if (found == browsers.end())
        return;
    if (client->bytesToWrite() > 0) {
        // A reset at once: a plain close would leave the kernel trying to deliver the unread answers.
        const linger reset{1, 0};
        setsockopt(int(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        client->abort();
        dropBrowser(client);
    } else if (found->queued > 0 || found->waiting) {
        found->idle->start(); // waiting for the relay, not idle
    } else {
        client->disconnectFromHost();
        if (client->state() == QAbstractSocket::UnconnectedState)
            dropBrowser(client);
    }
}

// Qt pauses accepting after an accept error other than a passing one (and Linux reports EMFILE even with
// nothing to accept); the relay must not stay deaf for good.
void HTTPSniffer::acceptFailed()
{
    pauseAccepting(tcpServer->errorString());
}

void HTTPSniffer::pauseAccepting(const QString &reason)
{
    logAcceptSummaries();
    if (acceptFailures.admit(0, clock.elapsed()))
        qCDebug(httpsniffer).noquote() << "Accepting a browser connection failed (" + reason + "), trying again every"
                                       << acceptRetryMs << "ms";
    acceptRetryTimer->start(acceptRetryMs);
}

void HTTPSniffer::logAcceptSummaries()
{
    for (const LogLimiter::Summary &summary : acceptFailures.takeEnded(clock.elapsed()))
        qCDebug(httpsniffer) << "Accepting a browser connection failed" << summary.count << "more times within"
                             << acceptFailures.intervalMs() / 1000 << "s";
}

void HTTPSniffer::slotReadyReadLocal()
{
    auto *client = qobject_cast<QTcpSocket *>(sender());
    if (!client)
        return;
    readBrowser(client);
    sendToRemote();
}

// A browser connection is read while its share of the queue and its unsent answers have room. When the whole
// queue is full, one with requests of its own in it waits for them; any other is answered "503" at once.
bool HTTPSniffer::hasRoom(const QTcpSocket *client, const Browser &browser) const
{
    return browser.queued < limits.maxQueuedPerBrowser && client->bytesToWrite() < limits.maxUnsentPerBrowser &&
           (queue.size() < limits.maxQueued || browser.queued == 0);
}

// Takes the requests of a browser connection while it has room in the queue. What it sent beyond stays in its
// socket, whose full buffers then hold the browser back, until an answer makes room again.
void HTTPSniffer::readBrowser(QTcpSocket *client)
{
    const auto found = browsers.find(client);
    if (found == browsers.end())
        return;
    Browser &browser = *found;
    if (browser.refused) {
        client->readAll();
        return;
    }
    // A request may come in several reads, and a browser may send the next one before the first is answered.
    for (;;) {
        if (!hasRoom(client, browser)) {
            if (!browser.waiting)
                waitingBrowsers.append(client);
            browser.waiting = true;
            return;
        }
        const int length = blockpage::headLength(browser.buffer);
        if (length == 0 && browser.buffer.size() <= blockpage::maxHeadSize) {
            if (client->bytesAvailable() == 0)
                break;
            browser.buffer.append(client->read(blockpage::maxHeadSize + 1 - browser.buffer.size()));
            browser.idle->start();
            continue;
        }
        if (length == 0 || length > blockpage::maxHeadSize) {
            qCDebug(httpsniffer) << "A request without an end within" << blockpage::maxHeadSize << "bytes is refused";
            browser.refused = true;
            browser.buffer.clear();
            client->readAll();
            answerLocally(client, blockpage::statusPage(400, true), true);
            break;
        }
        QByteArray request = browser.buffer.left(length);
        browser.buffer.remove(0, length);
        blockpage::Verdict verdict = blockpage::Verdict::Relay;
        const QString host = createRequest(request, &verdict);
        if (verdict == blockpage::Verdict::Relay && queue.size() >= limits.maxQueued) {
            client->write(blockpage::statusPage(503, false)); // nothing of its own queued: nothing to wait for
            continue;
        }
        if (verdict == blockpage::Verdict::Relay) {
            GetData data;
            data.client = client;
            data.request = request;
            data.host = host;
            enqueue(data);
            continue;
        }
        // After a request the relay does not serve, the rest of the stream cannot be trusted to start a request.
        if (verdict == blockpage::Verdict::BadRequest)
            qCDebug(httpsniffer) << "A block-page request whose values would break the request line is refused";
        browser.refused = true;
        browser.buffer.clear();
        client->readAll();
        answerLocally(client, blockpage::statusPage(verdict == blockpage::Verdict::NotFound ? 404 : 400, true), true);
        break;
    }
    if (browser.waiting) {
        browser.waiting = false;
        waitingBrowsers.removeOne(client);
    }
}

void HTTPSniffer::enqueue(const GetData &data)
{
    queue.append(data);
    const auto found = browsers.find(data.client.data());
    if (found != browsers.end())
        ++found->queued;
}

// An entry has left the queue: its browser, and any other that ran out of room, may be read again.
void HTTPSniffer::dequeued(const GetData &data)
{
    const auto found = browsers.find(data.client.data());
    if (found != browsers.end()) {
        --found->queued;
        found->idle->start();
    }
    readWaitingBrowsers();
}

void HTTPSniffer::readWaitingBrowsers()
{
    // In the order they ran out of room; each one read may run out again and go to the end.
    const QList<QTcpSocket *> waiting = waitingBrowsers;
    for (QTcpSocket *client : waiting) {
        const auto found = browsers.constFind(client);
        if (found == browsers.constEnd() || !found->waiting || !hasRoom(client, *found))
            continue;
        waitingBrowsers.removeOne(client);
        browsers[client].waiting = false;
        readBrowser(client);
    }
}

void HTTPSniffer::slotReadyReadRemote()
{
    const QByteArray data = remoteSocket->readAll();
    if (phase != Phase::Waiting)
        return; // nothing was asked: stray bytes must not become part of the next answer
    const int searchFrom = qMax(0, response.size() - (pageEnd.size() - 1));
    response.append(data);
    if (response.indexOf(pageEnd, searchFrom) >= 0)
        sendToLocal();
}

QString HTTPSniffer::createRequest(QByteArray &request, blockpage::Verdict *verdict)
{
    return blockpage::createRequest(request, UserData::getToken(), verdict);
}

// True when the connection to the head's address is open and can take the request now; otherwise the
// connection is being made and the request goes out once it is up.
bool HTTPSniffer::connectRemote()
{
    const QHostAddress address(queue.first().host);
    if (remoteSocket->state() == QAbstractSocket::ConnectedState && remoteSocket->peerAddress() == address) {
        reusedConnection = true;
        return true;
    }
    reusedConnection = false;
    if (remoteSocket->state() == QAbstractSocket::UnconnectedState) {
        startConnecting();
        return false;
    }
    phase = Phase::Closing;
    timerRemote->start(closeTimeoutMs);
    remoteSocket->disconnectFromHost();
    return false;
}

void HTTPSniffer::sendToRemote()
{
    while (!busy && !queue.isEmpty()) {
        const GetData &head = queue.first();
        if (!head.client || head.client->state() != QAbstractSocket::ConnectedState) {
            dequeued(queue.takeFirst()); // the browser has gone: nothing to fetch for
            continue;
        }
        if (!head.answer.isEmpty()) {
            answerHead(head.answer, head.closeAfter);
            continue;
        }
        if (QHostAddress(head.host).isNull()) {
            qCDebug(httpsniffer) << "A block-page request names no block-page server address";
            answerHead(blockpage::statusPage(502, false), false);
            continue;
        }
        if (!blockpage::isAllowedServer(head.host, strBlockPageServers)) {
            qCDebug(httpsniffer).noquote()
                << "Refused to send the token to" << head.host << "- not a block-page server";
            answerHead(blockpage::statusPage(403, false), false);
            continue;
        }
        busy = true;
        retried = false;
        response.clear();
        if (connectRemote())
            writeHead();
    }
}

void HTTPSniffer::sendToLocal()
{
    timerRemote->stop();
    phase = Phase::Idle;
    answerHead(response, false);
    sendToRemote();
}

// An answer of the relay's own goes out at once unless the browser still waits for an earlier answer on the
// same connection, which must come first.
void HTTPSniffer::answerLocally(QTcpSocket *client, const QByteArray &answer, bool closeAfter)
{
    for (const GetData &data : qAsConst(queue)) {
        if (data.client == client) {
            GetData local;
            local.client = client;
            local.answer = answer;
            local.closeAfter = closeAfter;
            enqueue(local);
            return;
        }
    }
    client->write(answer);
    if (closeAfter)
        client->disconnectFromHost();
}

void HTTPSniffer::startConnecting()
{
    phase = Phase::Connecting;
    timerRemote->start(connectTimeoutMs);
    remoteSocket->connectToHost(QHostAddress(queue.first().host), blockPagePort, QIODevice::ReadWrite);
}

void HTTPSniffer::writeHead()
{
    phase = Phase::Waiting;
    timerRemote->start(limits.answerTimeoutMs);
    remoteSocket->write(queue.first().request);
}

void HTTPSniffer::answerHead(QByteArray answer, bool closeAfter)
{
    const GetData head = queue.takeFirst();
    if (head.client && head.client->state() == QAbstractSocket::ConnectedState) {
        head.client->write(answer);
        if (closeAfter)
            head.client->disconnectFromHost();
    }
    busy = false;
    response.clear();
    dequeued(head);
}

// The block-page server closed or stalled before "</html>": the browser gets what came, or an error page if
// nothing did, and its connection is closed because the answer may be shorter than it announced.
void HTTPSniffer::endHeadCutShort(bool stalled)
{
    timerRemote->stop();
    phase = Phase::Idle;
    if (stalled)
        remoteSocket->abort(); // its late bytes must not be taken for the next answer
    if (response.isEmpty()) {
        const QString host = queue.first().host;
        qCDebug(httpsniffer).noquote() << "The block-page server" << host
                                       << (stalled ? "did not answer in time" : "closed without an answer");
        answerHead(blockpage::statusPage(stalled ? 504 : 502, true), true);
        if (stalled) {
            // The requests queued for the same server meanwhile would each wait out the limit again, and every
            // request behind them with it: they get the same answer when their turn comes, without asking.
            for (GetData &data : queue) {
                if (data.answer.isEmpty() && data.host == host) {
                    data.answer = blockpage::statusPage(504, true);
                    data.closeAfter = true;
                }
            }
        }
    } else {
        qCDebug(httpsniffer).noquote() << "The block-page server" << queue.first().host
                                       << (stalled ? "did not finish its page in time" : "closed before the page end")
                                       << "- the part received is forwarded";
        answerHead(response, true);
    }
    sendToRemote();
}

void HTTPSniffer::stateChangedRemote()
{
    const QAbstractSocket::SocketState state = remoteSocket->state();
    switch (phase) {
    case Phase::Idle:
        break;
    case Phase::Closing:
        if (state == QAbstractSocket::UnconnectedState)
            startConnecting();
        break;
    case Phase::Connecting:
        if (state == QAbstractSocket::ConnectedState) {
            writeHead();
        } else if (state == QAbstractSocket::UnconnectedState) {
            qCDebug(httpsniffer).noquote()
                << "The block-page server" << queue.first().host << "cannot be reached:" << remoteSocket->errorString();
            timerRemote->stop();
            phase = Phase::Idle;
            answerHead(blockpage::statusPage(502, false), false);
            sendToRemote();
        }
        break;
    case Phase::Waiting:
        if (state != QAbstractSocket::UnconnectedState)
            break;
        response.append(remoteSocket->readAll());
        if (response.isEmpty() && reusedConnection && !retried) {
            // The server closed the kept connection just as the request went out: ask once more on a new one.
            retried = true;
            reusedConnection = false;
            startConnecting();
            break;
        }
        if (response.contains(pageEnd))
            sendToLocal();
        else
            endHeadCutShort(false);
        break;
    }
}

void HTTPSniffer::timeoutRemote()
{
    switch (phase) {
    case Phase::Idle:
        break;
    case Phase::Closing:
        // The old connection would not close in time: drop it and go on to the new address.
        phase = Phase::Idle;
        remoteSocket->abort();
        startConnecting();
        break;
    case Phase::Connecting:
        qCDebug(httpsniffer).noquote() << "The block-page server" << queue.first().host
                                       << "cannot be reached: no connection within" << connectTimeoutMs << "ms";
        phase = Phase::Idle;
        remoteSocket->abort();
        answerHead(blockpage::statusPage(502, false), false);
        sendToRemote();
        break;
    case Phase::Waiting:
        endHeadCutShort(true);
        break;
    }
}
