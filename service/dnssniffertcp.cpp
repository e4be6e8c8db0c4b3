#include "dnssniffertcp.h"

#include "constants.h"
#include "dnstcpframer.h"
#include "userdata.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>

Q_LOGGING_CATEGORY(dnssniffer_tcp, "DNSSNIFFERTCP")

namespace {
constexpr quint16 dnsPort = 53;
constexpr int reconnectIntervalMs = 10000;
} // namespace

DNSSnifferTCP::DNSSnifferTCP(QObject *parent) : QObject(parent), remoteAddress(strAddrDNS)
{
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
        clients.insert(client, Client{serial, QByteArray()});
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
    found->stream.append(client->readAll());
    QVector<QByteArray> queries;
    const bool inStep = dnstcp::takeMessages(found->stream, queries);
    currentClient = found->serial;
    for (QByteArray &query : queries)
        sendToRemote(query);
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
    remoteStream.clear();
    remoteSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    remoteSocket->connectToHost(remoteAddress, dnsPort, QIODevice::ReadWrite);
}

void DNSSnifferTCP::slotReadyReadRemote()
{
    remoteStream.append(remoteSocket->readAll());
    QVector<QByteArray> replies;
    const bool inStep = dnstcp::takeMessages(remoteStream, replies);
    for (QByteArray &reply : replies)
        sendToLocal(reply);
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
        remoteStream.clear();
    }
}

bool DNSSnifferTCP::preparationMessage(QByteArray &data)
{
    if (data.size() > dns::maxMessageSize - dns::tagRecordSize)
        return false; // no room for the tag in a TCP message
    dns::Question question;
    if (!dns::parseQuestion(data.constData(), data.size(), &question))
        return false; // a reply could never be matched to it
    const quint16 clientId = dns::messageId(data.constData());
    if (!dns::tagQuery(data, UserData::getToken()))
        return false;
    dns::setMessageId(data.data(), pendingQueries.insert(currentClient, clientId, question, monotonicMs()));
    return true;
}

void DNSSnifferTCP::sendToRemote(QByteArray &data)
{
    if (!preparationMessage(data))
        return;
    const QByteArray framed = dnstcp::frame(data);
    if (remoteSocket->state() == QAbstractSocket::ConnectedState) {
        remoteSocket->write(framed);
        return;
    }
    if (heldCount >= maxHeldQueries)
        return;
    held.append(framed);
    ++heldCount;
    // Held before connecting, so that an attempt that fails at once drops it like the others.
    if (remoteSocket->state() == QAbstractSocket::UnconnectedState)
        slotConnectRemote();
}

void DNSSnifferTCP::sendToLocal(QByteArray &data)
{
    PendingQueries::Entry entry;
    if (!pendingQueries.take(dns::messageId(data.constData()), data.constData(), data.size(), monotonicMs(), &entry))
        return;
    QTcpSocket *client = clientsBySerial.value(entry.client);
    if (!client || client->state() != QAbstractSocket::ConnectedState)
        return;
    dns::setMessageId(data.data(), entry.clientId);
    client->write(dnstcp::frame(data));
}
