#include "dnssniffertcp.h"

#include "constants.h"
#include "dnstcpframer.h"
#include "userdata.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>

Q_LOGGING_CATEGORY(dnssniffer_tcp, "DNSSNIFFERTCP")

namespace {
constexpr quint16 dnsPort = 53;
constexpr int reconnectIntervalMs = 10000;
// Kept by every stream buffer, so that reads and the removal of what was taken allocate nothing.
constexpr int streamReserve = 4096;

// Moves what the socket has read into `stream`, behind what is there, without a buffer of its own.
void appendAvailable(QTcpSocket *socket, QByteArray &stream)
{
    const qint64 available = socket->bytesAvailable();
    if (available <= 0)
        return;
    const int old = stream.size();
    stream.resize(old + int(available));
    const qint64 got = socket->read(stream.data() + old, available);
    stream.resize(old + int(qMax<qint64>(got, 0)));
}
} // namespace

DNSSnifferTCP::DNSSnifferTCP(QObject *parent)
    : QObject(parent), remoteAddress(strAddrDNS), frame(new char[dnstcp::frameCapacity])
{
    remoteStream.reserve(streamReserve);
    timerReconnect = new QTimer(this);

    tcpServer = new QTcpServer(this);
    connect(tcpServer, &QTcpServer::newConnection, this, &DNSSnifferTCP::slotNewConnection);
    if (!tcpServer->listen(QHostAddress::LocalHost, dnsPort)) {
        qCDebug(dnssniffer_tcp) << "DNS (TCP) server is not started";
        tcpServer->close();
        return;
    }

    remoteSocket = new QTcpSocket(this);
    connect(remoteSocket, &QTcpSocket::stateChanged, this, &DNSSnifferTCP::slotStateChangedRemote);
    connect(remoteSocket, &QTcpSocket::readyRead, this, &DNSSnifferTCP::slotReadyReadRemote);

    slotConnectRemote();

    timerReconnect->setInterval(reconnectIntervalMs);
    connect(timerReconnect, &QTimer::timeout, this, &DNSSnifferTCP::slotConnectRemote);

    qCDebug(dnssniffer_tcp) << "CREATE";
}

void DNSSnifferTCP::slotNewConnection()
{
    while (QTcpSocket *client = tcpServer->nextPendingConnection()) {
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const quint64 serial = nextSerial++;
        QByteArray stream;
        stream.reserve(streamReserve);
        clients.insert(client, Client{serial, stream});
        clientsBySerial.insert(serial, client);
        connect(client, &QTcpSocket::readyRead, this, &DNSSnifferTCP::slotReadyReadLocal);
        connect(client, &QTcpSocket::disconnected, this, &DNSSnifferTCP::slotDeleteLater);
    }
}

void DNSSnifferTCP::slotDeleteLater()
{
    auto *client = qobject_cast<QTcpSocket *>(sender());
    if (!client)
        return;
    const auto found = clients.find(client);
    if (found != clients.end()) {
        // Replies still on their way find no entry and are dropped: a closed connection is never written to.
        pendingQueries.removeClient(found->serial);
        clientsBySerial.remove(found->serial);
        clients.erase(found);
    }
    client->deleteLater();
}

void DNSSnifferTCP::slotReadyReadLocal()
{
    auto *client = qobject_cast<QTcpSocket *>(sender());
    const auto found = clients.find(client);
    if (found == clients.end())
        return;
    appendAvailable(client, found->stream);
    // Read once the queries are here, so that a token stored before any of them was sent tags it.
    const quint32 token = UserData::getToken();
    currentClient = found->serial;
    const bool inStep = dnstcp::takeMessages(
        found->stream, [this, token](const char *query, int length) { sendToRemote(query, length, token); });
    if (!inStep) {
        qCDebug(dnssniffer_tcp) << "A client connection is dropped: a message length is shorter than a DNS header";
        client->abort();
    }
}

void DNSSnifferTCP::slotConnectRemote()
{
    const QAbstractSocket::SocketState state = remoteSocket->state();
    if (state == QAbstractSocket::ConnectedState)
        return;
    // Still trying after a whole interval: start afresh rather than wait for the system's own time-out.
    if (state != QAbstractSocket::UnconnectedState)
        remoteSocket->abort();
    remoteStream.resize(0); // keeps its buffer
    remoteSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    remoteSocket->connectToHost(remoteAddress, dnsPort, QIODevice::ReadWrite);
}

void DNSSnifferTCP::slotReadyReadRemote()
{
    appendAvailable(remoteSocket, remoteStream);
    const qint64 now = monotonicMs();
    const bool inStep = dnstcp::takeMessages(
        remoteStream, [this, now](const char *reply, int length) { sendToLocal(reply, length, now); });
    if (!inStep) {
        qCDebug(dnssniffer_tcp) << "The connection to the filtering resolver is dropped: a reply length is shorter "
                                   "than a DNS header";
        remoteSocket->abort();
    }
}

void DNSSnifferTCP::slotStateChangedRemote(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectedState) {
        timerReconnect->stop();
        if (!held.isEmpty()) {
            remoteSocket->write(held);
            held.clear();
            heldCount = 0;
        }
        return;
    }
    timerReconnect->start();
    if (state == QAbstractSocket::UnconnectedState) {
        // The attempt failed or the resolver closed the connection: what was held is dropped, clients retry.
        held.clear();
        heldCount = 0;
        remoteStream.resize(0); // keeps its buffer
    }
}

// Builds the framed, tagged query in the frame buffer; returns its size with the prefix, or -1 when it cannot
// be forwarded.
int DNSSnifferTCP::preparationMessage(const char *query, int length, quint32 token)
{
    if (length > dns::maxMessageSize - dns::tagRecordSize)
        return -1; // no room for the tag in a TCP message
    dns::Question question;
    if (!dns::parseQuestion(query, length, &question))
        return -1; // a reply could never be matched to it
    char *message = frame.get() + dnstcp::lengthPrefixSize;
    std::memcpy(message, query, size_t(length));
    const int tagged = dns::tagQuery(message, length, dns::maxMessageSize, token);
    if (tagged < 0)
        return -1;
    dns::setMessageId(message, pendingQueries.insert(currentClient, dns::messageId(query), question, monotonicMs()));
    dns::writeU16(frame.get(), quint16(tagged));
    return dnstcp::lengthPrefixSize + tagged;
}

void DNSSnifferTCP::sendToRemote(const char *query, int length, quint32 token)
{
    const int size = preparationMessage(query, length, token);
    if (size < 0)
        return;
    // Qt's socket copies into its write buffer and sends what a round of the event loop gathered at once.
    if (remoteSocket->state() == QAbstractSocket::ConnectedState) {
        remoteSocket->write(frame.get(), size);
        return;
    }
    if (heldCount >= maxHeldQueries)
        return;
    held.append(frame.get(), size);
    ++heldCount;
    // Held before connecting, so that an attempt that fails at once drops it like the others.
    if (remoteSocket->state() == QAbstractSocket::UnconnectedState)
        slotConnectRemote();
}

void DNSSnifferTCP::sendToLocal(const char *reply, int length, qint64 now)
{
    PendingQueries::Entry entry;
    if (!pendingQueries.take(dns::messageId(reply), reply, length, now, &entry))
        return;
    QTcpSocket *client = clientsBySerial.value(entry.client);
    if (!client || client->state() != QAbstractSocket::ConnectedState)
        return;
    char *message = frame.get() + dnstcp::lengthPrefixSize;
    std::memcpy(message, reply, size_t(length));
    dns::setMessageId(message, entry.clientId);
    dns::writeU16(frame.get(), quint16(length));
    client->write(frame.get(), dnstcp::lengthPrefixSize + length);
}
