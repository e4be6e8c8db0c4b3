#include "httpsniffer.h"

#include "constants.h"
#include "userdata.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

Q_LOGGING_CATEGORY(httpsniffer, "HTTPSNIFFER")

namespace {
constexpr quint16 relayPort = 13107;
constexpr quint16 blockPagePort = 80;
const QByteArray pageEnd = QByteArrayLiteral("</html>");
} // namespace

HTTPSniffer::HTTPSniffer(QObject *parent) : QObject(parent)
{
    tcpServer = new QTcpServer(this);
    connect(tcpServer, &QTcpServer::newConnection, this, &HTTPSniffer::slotNewConnection);
    if (!tcpServer->listen(QHostAddress::LocalHost, relayPort)) {
        qCDebug(httpsniffer) << "HTTP (TCP) server is not started";
        tcpServer->close();
        return;
    }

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
    while (QTcpSocket *client = tcpServer->nextPendingConnection()) {
        browsers.insert(client, Browser());
        connect(client, &QTcpSocket::readyRead, this, &HTTPSniffer::slotReadyReadLocal);
        connect(client, &QTcpSocket::disconnected, this, &HTTPSniffer::slotDeleteLater);
    }
}

void HTTPSniffer::slotDeleteLater()
{
    auto *client = qobject_cast<QTcpSocket *>(sender());
    if (!client)
        return;
    browsers.remove(client);
    client->deleteLater();
}

void HTTPSniffer::slotReadyReadLocal()
{
    auto *client = qobject_cast<QTcpSocket *>(sender());
    const auto found = browsers.find(client);
    if (found == browsers.end())
        return;
    Browser &browser = *found;
    if (browser.refused) {
        client->readAll();
        return;
    }
    browser.buffer.append(client->readAll());
    // A request may come in several reads, and a browser may send the next one before the first is answered.
    for (;;) {
        const int length = blockpage::headLength(browser.buffer);
        if (length == 0 && browser.buffer.size() <= blockpage::maxHeadSize)
            break;
        if (length == 0 || length > blockpage::maxHeadSize) {
            qCDebug(httpsniffer) << "A request without an end within" << blockpage::maxHeadSize << "bytes is refused";
            browser.refused = true;
            browser.buffer.clear();
            answerLocally(client, blockpage::statusPage(400, true), true);
            break;
        }
        QByteArray request = browser.buffer.left(length);
        browser.buffer.remove(0, length);
        blockpage::Verdict verdict = blockpage::Verdict::Relay;
        const QString host = createRequest(request, &verdict);
        if (verdict == blockpage::Verdict::Relay) {
            GetData data;
            data.client = client;
            data.request = request;
            data.host = host;
            queue.append(data);
            continue;
        }
        // After a request the relay does not serve, the rest of the stream cannot be trusted to start a request.
        if (verdict == blockpage::Verdict::BadRequest)
            qCDebug(httpsniffer) << "A block-page request whose values would break the request line is refused";
        browser.refused = true;
        browser.buffer.clear();
        answerLocally(client, blockpage::statusPage(verdict == blockpage::Verdict::NotFound ? 404 : 400, true), true);
        break;
    }
    sendToRemote();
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
            queue.removeFirst(); // the browser has gone: nothing to fetch for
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
            queue.append(local);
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
    timerRemote->start(answerTimeoutMs);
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
        qCDebug(httpsniffer).noquote() << "The block-page server" << queue.first().host
                                       << (stalled ? "did not answer in time" : "closed without an answer");
        answerHead(blockpage::statusPage(stalled ? 504 : 502, true), true);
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
