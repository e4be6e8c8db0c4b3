#include "dnssnifferudp.h"

#include "constants.h"
#include "userdata.h"

#include <QTimer>
#include <QUdpSocket>

Q_LOGGING_CATEGORY(dnssniffer_udp, "DNSSNIFFERUDP")

namespace {
constexpr quint16 dnsPort = 53;
constexpr int reconnectIntervalMs = 10000;
constexpr int rebindIntervalMs = 10000;

quint64 clientKey(quint32 address, quint16 port)
{
    return (quint64(address) << 16) | port;
}
} // namespace

DNSSnifferUDP::DNSSnifferUDP(QObject *parent) : QObject(parent), remoteAddress(strAddrDNS)
{
    buffer.reserve(dns::maxMessageSize + dns::tagRecordSize);

    timerReconnect = new QTimer(this);

    localSocket = new QUdpSocket(this);
    connect(localSocket, &QUdpSocket::readyRead, this, &DNSSnifferUDP::slotReadyReadLocal);
    // A machine that points its resolver here while nothing listens has no DNS at all: keep trying.
    timerBind = new QTimer(this);
    timerBind->setInterval(rebindIntervalMs);
    connect(timerBind, &QTimer::timeout, this, &DNSSnifferUDP::slotBindLocal);
    slotBindLocal();

    remoteSocket = new QUdpSocket(this);
    connect(remoteSocket, &QUdpSocket::stateChanged, this, &DNSSnifferUDP::slotStateChangedRemote);
    connect(remoteSocket, &QUdpSocket::readyRead, this, &DNSSnifferUDP::slotReadyReadRemote);

    slotConnectRemote();

    timerReconnect->setInterval(reconnectIntervalMs);
    connect(timerReconnect, &QTimer::timeout, this, &DNSSnifferUDP::slotConnectRemote);

    qCDebug(dnssniffer_udp) << "CREATE";
}

void DNSSnifferUDP::slotBindLocal()
{
    if (localSocket->state() == QAbstractSocket::BoundState) {
        timerBind->stop();
        return;
    }
    if (localSocket->bind(QHostAddress::LocalHost, dnsPort)) {
        if (timerBind->isActive())
            qCDebug(dnssniffer_udp) << "DNS (UDP) server is started";
        timerBind->stop();
        return;
    }
    if (!timerBind->isActive()) {
        qCDebug(dnssniffer_udp).noquote() << "DNS (UDP) server is not started:" << localSocket->errorString()
                                          << "- retrying every" << rebindIntervalMs / 1000 << "s";
        timerBind->start();
    }
}

// Both sockets are read until the system has nothing more: besides saving a peek per datagram, this also
// consumes a pending error (an ICMP "port unreachable" while the resolver is down), after which Qt would
// otherwise never report the socket readable again.
void DNSSnifferUDP::slotReadyReadLocal()
{
    for (;;) {
        buffer.resize(dns::maxMessageSize);
        const qint64 read = localSocket->readDatagram(buffer.data(), buffer.size(), &peerAddress, &peerPort);
        if (read < 0)
            return;
        if (read < dns::headerSize)
            continue; // not a DNS message: nothing to forward, nothing to answer
        buffer.resize(int(read));
        sendToRemote(buffer);
    }
}

void DNSSnifferUDP::slotConnectRemote()
{
    if (remoteSocket->state() == QAbstractSocket::ConnectedState)
        return;
    remoteSocket->connectToHost(remoteAddress, dnsPort, QIODevice::ReadWrite);
}

void DNSSnifferUDP::slotReadyReadRemote()
{
    for (;;) {
        buffer.resize(dns::maxMessageSize);
        const qint64 read = remoteSocket->readDatagram(buffer.data(), buffer.size());
        if (read < 0)
            return;
        if (read < dns::headerSize)
            continue;
        buffer.resize(int(read));
        sendToLocal(buffer);
    }
}

void DNSSnifferUDP::slotStateChangedRemote(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectedState)
        timerReconnect->stop();
    else
        timerReconnect->start();
}

bool DNSSnifferUDP::preparationMessage(QByteArray &message)
{
    dns::Question question;
    if (!dns::parseQuestion(message.constData(), message.size(), &question))
        return false; // a reply could never be matched to it
    const quint16 clientId = dns::messageId(message.constData());
    if (!dns::tagQuery(message, UserData::getToken()))
        return false;
    const quint64 client = clientKey(peerAddress.toIPv4Address(), peerPort);
    dns::setMessageId(message.data(), pendingQueries.insert(client, clientId, question, monotonicMs()));
    return true;
}

void DNSSnifferUDP::sendToRemote(QByteArray &message)
{
    if (preparationMessage(message))
        remoteSocket->writeDatagram(message, remoteAddress, dnsPort);
}

void DNSSnifferUDP::sendToLocal(QByteArray &message)
{
    PendingQueries::Entry entry;
    if (!pendingQueries.take(dns::messageId(message.constData()), message.constData(), message.size(), monotonicMs(),
                             &entry))
        return;
    dns::setMessageId(message.data(), entry.clientId);
    peerAddress.setAddress(quint32(entry.client >> 16));
    localSocket->writeDatagram(message, peerAddress, quint16(entry.client & 0xffff));
}
