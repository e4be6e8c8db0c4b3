#include "localsocket.h"

#include "controlchannel.h"

#include <sys/socket.h>

Q_LOGGING_CATEGORY(local_socket, "SOCKET")

LocalSocket::LocalSocket(QString name, int reconnectMs, QObject *parent) : QObject(parent), serverName(std::move(name))
{
    socket = new QLocalSocket(this);
    reconnectTimer.setInterval(reconnectMs);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    connect(socket, &QLocalSocket::errorOccurred, this, &LocalSocket::slotError);
#else
    connect(socket, QOverload<QLocalSocket::LocalSocketError>::of(&QLocalSocket::error), this, &LocalSocket::slotError);
#endif
    connect(socket, &QLocalSocket::connected, this, &LocalSocket::slotConnected);
    connect(socket, &QLocalSocket::readyRead, this, &LocalSocket::slotReadyRead);
    connect(&reconnectTimer, &QTimer::timeout, this, &LocalSocket::slotConnectToServer);
}

void LocalSocket::slotConnectToServer()
{
    // A socket still connecting or closing would answer a new attempt with an error of its own.
    if (connected || socket->state() != QLocalSocket::UnconnectedState)
        return;
    socket->connectToServer(serverName, QIODevice::ReadWrite);
}

void LocalSocket::slotConnected()
{
    // Anyone may create the socket file while the service is away; the credentials go to root only.
    const qint64 uid = peerUid();
    if (uid != 0) {
        socket->abort();
        connectionFailed(QStringLiteral("The server is not the service: uid %1").arg(uid));
        return;
    }
    frameDecoder.clear();
    reconnectTimer.stop();
    emit signalSuccessConnection();
    connected = true;
    qCDebug(local_socket) << "Connected";
}

qint64 LocalSocket::peerUid() const
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return -1;
    return credentials.uid;
}

void LocalSocket::slotError(QLocalSocket::LocalSocketError error)
{
    QString text;
    switch (error) {
    case QLocalSocket::ServerNotFoundError:
        text = QStringLiteral("The server was not found.");
        break;
    case QLocalSocket::PeerClosedError:
        text = QStringLiteral("The server is closed.");
        break;
    case QLocalSocket::ConnectionRefusedError:
        text = QStringLiteral("The connection was refused.");
        break;
    default:
        text = socket->errorString();
    }
    connectionFailed(text);
}

void LocalSocket::connectionFailed(const QString &text)
{
    reconnectTimer.start();
    emit signalErrorConnection();
    connected = false;
    // One line per outage, however many attempts fail the same way.
    if (text != lastError) {
        lastError = text;
        qCDebug(local_socket).noquote() << text;
    }
}

void LocalSocket::slotReadyRead()
{
    // readyRead is not emitted again while a handler runs, so each round reads what has arrived meanwhile.
    for (;;) {
        frameDecoder.append(socket->readAll());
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

void LocalSocket::analysisReceivedMessage(QString message)
{
    const QStringList fields = frame::fields(message);
    if (fields.isEmpty()) {
        qCDebug(local_socket) << "BAD MESSAGE";
        return;
    }
    const QString &word = fields.first();
    if (word == channel::versions) {
        QString versions;
        for (int i = 1; i < fields.size(); ++i)
            versions += fields.at(i) + channel::separator;
        emit signalVersions(versions);
    } else if (word == channel::downloadedSuccess) {
        emit signalDownloadedSuccess();
    } else if (word == channel::downloadedWrong) {
        emit signalDownloadedWrong();
    } else if (word == channel::percent && fields.size() == 2) {
        emit signalDownloadProgress(fields.at(1));
    } else if (word == channel::statusCheckNetwork && fields.size() == 2) {
        emit signalStatusCheckNetwork(quint8(fields.at(1).toULongLong(nullptr, 10)));
    } else if (word == channel::statusCheckUID && fields.size() == 2) {
        emit signalStatusCheckUID(quint8(fields.at(1).toULongLong(nullptr, 10)));
    } else {
        qCDebug(local_socket) << "BAD HEADER" << word; // quoted: the peer's text cannot forge log lines
    }
}

void LocalSocket::sendToServer(const QString &message)
{
    const QByteArray block = frame::encode(message);
    if (block.isEmpty()) {
        qCDebug(local_socket) << "Message too long for a frame, dropped";
        return;
    }
    // Only a connection whose peer was found to be the service carries anything.
    if (connected && socket->isOpen()) {
        socket->write(block);
        return;
    }
    qCDebug(local_socket) << "Server unavailable.";
}

void LocalSocket::slotGetVersion()
{
    sendToServer(channel::getVersion);
}

void LocalSocket::slotUpdate()
{
    sendToServer(channel::update);
}

void LocalSocket::slotCompleteUpdate()
{
    sendToServer(channel::completeUpdate);
}

void LocalSocket::slotCancelDownload()
{
    sendToServer(channel::cancelDownload);
}

void LocalSocket::slotLogin()
{
    sendToServer(channel::login);
}

void LocalSocket::slotLogout()
{
    sendToServer(channel::logout);
}

void LocalSocket::slotCheckUID(QByteArray ba)
{
    const int end = ba.indexOf('\0');
    sendToServer(channel::message(channel::checkUID, QString::fromUtf8(end < 0 ? ba : ba.left(end))));
}
