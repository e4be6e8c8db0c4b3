#include "localserver.h"

#include "controlchannel.h"
#include "permittedusers.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>

#include <utility>

Q_LOGGING_CATEGORY(local_socket, "SOCKET")

namespace {
// The refusals of peers whose credentials cannot be read share one key beside the uids.
constexpr quint64 unknownPeer = quint64(1) << 32;
} // namespace

LocalServer::LocalServer(QString socketName, QObject *parent) : QObject(parent), name(std::move(socketName))
{
    clock.start();
    localServer = new QLocalServer(this);
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    retryTimer->setInterval(relistenRetryMs);
    connect(retryTimer, &QTimer::timeout, this, &LocalServer::listenAgain);
    summaryTimer = new QTimer(this);
    summaryTimer->setSingleShot(true);
    connect(summaryTimer, &QTimer::timeout, this, &LocalServer::writeSummaries);

    // A socket file left by a killed instance would make listening fail.
    QLocalServer::removeServer(name);
    // Every local user may connect; who is served is decided per connection by its credentials.
    localServer->setSocketOptions(QLocalServer::WorldAccessOption);
    if (localServer->listen(name)) {
        connect(localServer, &QLocalServer::newConnection, this, &LocalServer::slotNewConnection);
        watchListener();
    } else {
        qCDebug(local_socket).noquote() << QStringLiteral("Unable to start server:") + localServer->errorString();
        localServer->close();
    }
}

void LocalServer::setLogInterval(int ms)
{
    refusals.setInterval(ms);
    stops.setInterval(ms);
}

// Qt's server closes itself when accepting a connection fails (EMFILE, for one), removes its socket file and
// tells no one (it even goes on to report that it listens); its read notifier is deleted with it, which is how
// the stop is seen.
void LocalServer::watchListener()
{
    listenerNotifier = nullptr;
    const auto notifiers = localServer->findChildren<QSocketNotifier *>(QString(), Qt::FindDirectChildrenOnly);
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->isEnabled()) { // not the one of a stopped listener, which is on its way out
            listenerNotifier = notifier;
            connect(notifier, &QObject::destroyed, this, &LocalServer::listenerGone);
        }
    }
}

void LocalServer::listenerGone(QObject *notifier)
{
    if (notifier != listenerNotifier)
        return;
    listenerNotifier = nullptr;
    writeSummaries();
    if (stops.admit(0, clock.elapsed())) {
        qCDebug(local_socket).noquote()
            << QStringLiteral("Stopped listening (%1), listening again").arg(localServer->errorString());
        writeSummaries();
    }
    listenAgain();
}

// Until this succeeds the path is free, and any local user could bind it and wait for the desktop program.
void LocalServer::listenAgain()
{
    // Closing removes the socket file at the path too, whoever put it there meanwhile.
    localServer->close();
    QLocalServer::removeServer(name);
    if (localServer->listen(name)) {
        watchListener();
        if (relistenFailed)
            qCDebug(local_socket) << "Listening again";
        relistenFailed = false;
        return;
    }
    if (!relistenFailed)
        qCDebug(local_socket).noquote() << QStringLiteral("Unable to listen again (%1), trying every %2 ms")
                                               .arg(localServer->errorString())
                                               .arg(relistenRetryMs);
    relistenFailed = true;
    retryTimer->start();
}

void LocalServer::writeSummaries()
{
    const qint64 now = clock.elapsed();
    const qint64 seconds = refusals.intervalMs() / 1000;
    for (const LogLimiter::Summary &summary : refusals.takeEnded(now)) {
        if (summary.key == unknownPeer)
            qCDebug(local_socket).noquote()
                << QStringLiteral("Connection refused: the peer's credentials are unknown, %1 more times within %2 s")
                       .arg(summary.count)
                       .arg(seconds);
        else
            qCDebug(local_socket).noquote() << QStringLiteral("Connection refused: user %1 (uid %2), %3 more times "
                                                              "within %4 s")
                                                   .arg(permittedusers::userName(uid_t(summary.key)))
                                                   .arg(summary.key)
                                                   .arg(summary.count)
                                                   .arg(seconds);
    }
    for (const LogLimiter::Summary &summary : stops.takeEnded(now))
        qCDebug(local_socket).noquote()
            << QStringLiteral("Stopped listening %1 more times within %2 s").arg(summary.count).arg(seconds);

    qint64 next = refusals.nextEnd();
    const qint64 nextStop = stops.nextEnd();
    if (next < 0 || (nextStop >= 0 && nextStop < next))
        next = nextStop;
    if (next >= 0)
        summaryTimer->start(int(qMax<qint64>(0, next - now)));
    else
        summaryTimer->stop();
}

void LocalServer::slotNewConnection()
{
    while (QLocalSocket *connection = localServer->nextPendingConnection()) {
        connect(connection, &QLocalSocket::disconnected, connection, &QLocalSocket::deleteLater);
        if (!peerIsPermitted(connection)) {
            // Closed at once: a refused peer never becomes the client and cannot displace the desktop program.
            connection->abort();
            connection->deleteLater();
            continue;
        }
        if (clientConnection)
            disconnect(clientConnection, nullptr, this, nullptr); // the previous client is no longer read
        clientConnection = connection;
        frameDecoder.clear();
        connect(connection, &QLocalSocket::readyRead, this, &LocalServer::slotReadClient);
        connect(connection, &QLocalSocket::disconnected, this, [this, connection] { forgetClient(connection); });
        emit signalGetVersion();
    }
}

bool LocalServer::peerIsPermitted(QLocalSocket *connection)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool known =
        getsockopt(int(connection->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
        size == sizeof credentials;
    bool permitted = false;
    if (known) {
        const permittedusers::List list = permittedusers::read();
        // Logged when it changes, not at every connection, which any user can make.
        if (list.rejected != rejectedLogged && !list.rejected.isEmpty())
            qCDebug(local_socket) << "Ignored entries of" << permittedusers::settingsKey
                                  << "that are not a user name or %group:" << list.rejected;
        rejectedLogged = list.rejected;
        permitted = permittedusers::permits(list.entries, credentials.uid);
    }
    if (permitted)
        return true;
    writeSummaries();
    if (refusals.admit(known ? quint64(credentials.uid) : unknownPeer, clock.elapsed())) {
        if (known)
            qCDebug(local_socket).noquote()
                << QStringLiteral("Connection refused: user %1 (uid %2, pid %3) is not a permitted user")
                       .arg(permittedusers::userName(credentials.uid))
                       .arg(credentials.uid)
                       .arg(credentials.pid);
        else
            qCDebug(local_socket) << "Connection refused: the peer's credentials are unknown";
        writeSummaries(); // schedules the summary of this interval
    }
    return false;
}

void LocalServer::forgetClient(QLocalSocket *connection)
{
    if (connection != clientConnection)
        return;
    // Frames the peer sent just before closing are still served.
    frameDecoder.append(connection->readAll());
    clientConnection = nullptr;
    slotReadClient();
}

void LocalServer::slotReadClient()
{
    // A handler may wait in a nested event loop; the loop below, further up the stack, then picks up what
    // arrived meanwhile once the handler returns, in order.
    if (reading)
        return;
    QScopedValueRollback<bool> guard(reading, true);
    for (;;) {
        if (clientConnection)
            frameDecoder.append(clientConnection->readAll());
        QString text;
        const frame::Decoder::Result result = frameDecoder.next(&text);
        if (result == frame::Decoder::Result::NeedMore)
            return;
        if (result == frame::Decoder::Result::BadMessage)
            qCDebug(local_socket) << "BAD MESSAGE";
        else
            analysisReceivedMessage(text);
    }
}

void LocalServer::analysisReceivedMessage(QString message)
{
    const QStringList fields = frame::fields(message);
    if (fields.isEmpty()) {
        qCDebug(local_socket) << "BAD MESSAGE";
        return;
    }
    const QString &word = fields.first();
    if (word == channel::getVersion)
        emit signalGetVersion();
    else if (word == channel::cancelDownload)
        emit signalCancelDownload();
    else if (word == channel::update)
        emit signalUpdate();
    else if (word == channel::completeUpdate)
        emit signalCompleteUpdate();
    else if (word == channel::logout)
        emit signalLogout();
    else if (word == channel::login)
        emit signalLogin();
    else if (word == channel::checkUID && fields.size() == 2)
        emit signalCheckUID(fields.at(1).toUtf8());
    else
        qCDebug(local_socket) << "BAD HEADER" << word; // quoted: the peer's text cannot forge log lines
}

void LocalServer::sendToClient(const QString &message)
{
    const QByteArray block = frame::encode(message);
    if (block.isEmpty()) {
        qCDebug(local_socket) << "Message too long for a frame, dropped";
        return;
    }
    if (clientConnection && clientConnection->isOpen()) {
        clientConnection->write(block);
        return;
    }
    qCDebug(local_socket) << "Client unavailable.";
}

void LocalServer::slotVersions(QString strData)
{
    sendToClient(channel::message(channel::versions, strData));
}

void LocalServer::slotDownloadedSuccess()
{
    sendToClient(channel::downloadedSuccess);
}

void LocalServer::slotDownloadedWrong()
{
    sendToClient(channel::downloadedWrong);
}

void LocalServer::slotDownloadProgress(QString percent)
{
    sendToClient(channel::message(channel::percent, percent));
}

void LocalServer::slotStatusCheckNetwork(quint8 status)
{
    sendToClient(channel::message(channel::statusCheckNetwork, QString::number(status)));
}

void LocalServer::slotStatusCheckUID(quint8 status)
{
    sendToClient(channel::message(channel::statusCheckUID, QString::number(status)));
}
