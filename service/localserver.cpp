#include "localserver.h"

#include "permittedusers.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QScopedValueRollback>

#include <sys/socket.h>

Q_LOGGING_CATEGORY(local_socket, "SOCKET")

namespace {
const QString cmdGetVersion = QStringLiteral("GETVERSION");
const QString cmdCancelDownload = QStringLiteral("CANCELDOWNLOAD");
const QString cmdUpdate = QStringLiteral("UPDATE");
const QString cmdCompleteUpdate = QStringLiteral("COMPLETEUPDATE");
const QString cmdLogout = QStringLiteral("LOGOUT");
const QString cmdLogin = QStringLiteral("LOGIN");
const QString cmdCheckUID = QStringLiteral("CHECKUID");
const QString separator = QStringLiteral("|");
} // namespace

LocalServer::LocalServer(QString name, QObject *parent) : QObject(parent)
{
    localServer = new QLocalServer(this);
    // A socket file left by a killed instance would make listening fail.
    QLocalServer::removeServer(name);
    // Every local user may connect; who is served is decided per connection by its credentials.
    localServer->setSocketOptions(QLocalServer::WorldAccessOption);
    if (localServer->listen(name)) {
        connect(localServer, &QLocalServer::newConnection, this, &LocalServer::slotNewConnection);
    } else {
        qCDebug(local_socket).noquote() << QStringLiteral("Unable to start server:") + localServer->errorString();
        localServer->close();
    }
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
    if (getsockopt(int(connection->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        qCDebug(local_socket) << "Connection refused: the peer's credentials are unknown";
        return false;
    }
    const permittedusers::List permitted = permittedusers::read();
    if (!permitted.rejected.isEmpty())
        qCDebug(local_socket) << "Ignored entries of" << permittedusers::settingsKey
                              << "that are not a user name or %group:" << permitted.rejected;
    if (permittedusers::permits(permitted.entries, credentials.uid))
        return true;
    qCDebug(local_socket).noquote() << QStringLiteral(
                                           "Connection refused: user %1 (uid %2, pid %3) is not a permitted user")
                                           .arg(permittedusers::userName(credentials.uid))
                                           .arg(credentials.uid)
                                           .arg(credentials.pid);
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
    if (word == cmdGetVersion)
        emit signalGetVersion();
    else if (word == cmdCancelDownload)
        emit signalCancelDownload();
    else if (word == cmdUpdate)
        emit signalUpdate();
    else if (word == cmdCompleteUpdate)
        emit signalCompleteUpdate();
    else if (word == cmdLogout)
        emit signalLogout();
    else if (word == cmdLogin)
        emit signalLogin();
    else if (word == cmdCheckUID && fields.size() == 2)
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
    sendToClient(QStringLiteral("VERSIONS") + separator + strData);
}

void LocalServer::slotDownloadedSuccess()
{
    sendToClient(QStringLiteral("DOWNLOADEDSUCCESS"));
}

void LocalServer::slotDownloadedWrong()
{
    sendToClient(QStringLiteral("DOWNLOADEDWRONG"));
}

void LocalServer::slotDownloadProgress(QString percent)
{
    sendToClient(QStringLiteral("PERCENT") + separator + percent);
}

void LocalServer::slotStatusCheckNetwork(quint8 status)
{
    sendToClient(QStringLiteral("STATUSCHECKNETWORK") + separator + QString::number(status));
}

void LocalServer::slotStatusCheckUID(quint8 status)
{
    sendToClient(QStringLiteral("STATUSCHECKUID") + separator + QString::number(status));
}
