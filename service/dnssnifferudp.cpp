#include "dnssnifferudp.h"

#include "constants.h"
#include "userdata.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

Q_LOGGING_CATEGORY(dnssniffer_udp, "DNSSNIFFERUDP")

namespace {
constexpr quint16 dnsPort = 53;
constexpr int reconnectIntervalMs = 10000;
constexpr int rebindIntervalMs = 10000;

quint64 clientKey(quint32 address, quint16 port)
{
    return (quint64(address) << 16) | port;
}

// Every program of the machine asks through one socket, and all the replies come back through one: room for
// a burst of a few thousand datagrams, so that none is dropped while the forwarder is busy with the other.
void enlargeReceiveBuffer(qintptr fd)
{
    constexpr int bytes = 4 * 1024 * 1024;
    if (fd >= 0 && setsockopt(int(fd), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        setsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); // without the right: up to the limit
}

void sendAll(int fd, mmsghdr *messages, int count)
{
    int sent = 0;
    bool retried = false;
    while (sent < count) {
        const int n = sendmmsg(fd, messages + sent, unsigned(count - sent), 0);
        if (n > 0) {
            sent += n;
        } else if (errno == EINTR || (errno == ECONNREFUSED && !retried)) {
            retried = errno == ECONNREFUSED; // a pending "port unreachable" of an earlier datagram, now cleared
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return; // the socket takes no more now: these are lost as a failed single send would lose them
        } else {
            ++sent; // this one cannot go (too large for a datagram, say); the others still can
        }
    }
}
} // namespace

// Datagrams move in batches through recvmmsg and sendmmsg on the sockets' descriptors: on this path every
// system call costs more than the forwarding itself, and under load one call carries many datagrams. The
// tag grows a query in place, so a slot has room for the largest datagram plus the record.
struct DNSSnifferUDP::Batch
{
    static constexpr int capacity = 64;
    static constexpr int slotSize = 65536;
    static_assert(slotSize >= dns::maxMessageSize - 28 + dns::tagRecordSize, "an IPv4 datagram and its tag");

    Batch() : storage(new char[size_t(capacity) * slotSize])
    {
        for (int i = 0; i < capacity; ++i) {
            inVec[i] = {slot(i), size_t(slotSize - dns::tagRecordSize)};
            in[i].msg_hdr = {};
            in[i].msg_hdr.msg_name = &from[i];
            in[i].msg_hdr.msg_namelen = sizeof from[i];
            in[i].msg_hdr.msg_iov = &inVec[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
    }

    char *slot(int i) { return storage.get() + size_t(i) * slotSize; }

    // Receives what is queued, up to the capacity; 0 when nothing is.
    int receive(int fd)
    {
        // The kernel changed the headers of the slots it filled last time.
        for (int i = 0; i < received; ++i) {
            in[i].msg_hdr.msg_namelen = sizeof from[i];
            in[i].msg_hdr.msg_flags = 0;
        }
        for (;;) {
            received = recvmmsg(fd, in, capacity, MSG_DONTWAIT, nullptr);
            if (received >= 0)
                return received;
            received = 0;
            // A pending error (an ICMP "port unreachable" while the resolver is down) is consumed by the call.
            if (errno != EINTR && errno != ECONNREFUSED)
                return 0;
        }
    }

    int length(int i) const { return (in[i].msg_hdr.msg_flags & MSG_TRUNC) ? -1 : int(in[i].msg_len); }

    void queue(int index, int length, sockaddr_in *address)
    {
        outVec[queued] = {slot(index), size_t(length)};
        msghdr &h = out[queued].msg_hdr;
        h = {};
        h.msg_name = address;
        h.msg_namelen = address ? sizeof *address : 0;
        h.msg_iov = &outVec[queued];
        h.msg_iovlen = 1;
        ++queued;
    }

    void flush(int fd)
    {
        if (queued > 0 && fd >= 0)
            sendAll(fd, out, queued);
        queued = 0;
    }

    std::unique_ptr<char[]> storage;
    mmsghdr in[capacity];
    iovec inVec[capacity];
    sockaddr_in from[capacity];
    mmsghdr out[capacity];
    iovec outVec[capacity];
    sockaddr_in to[capacity];
    int received = 0;
    int queued = 0;
    sockaddr_in resolver = {};
};

DNSSnifferUDP::DNSSnifferUDP(QObject *parent)
    : QObject(parent), remoteAddress(strAddrDNS), batch(std::make_unique<Batch>())
{
    batch->resolver.sin_family = AF_INET;
    batch->resolver.sin_port = htons(dnsPort);
    batch->resolver.sin_addr.s_addr = htonl(remoteAddress.toIPv4Address());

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

DNSSnifferUDP::~DNSSnifferUDP()
{
    // Before the sockets close their descriptors.
    delete notifierLocal;
    delete notifierRemote;
}

void DNSSnifferUDP::slotBindLocal()
{
    if (localSocket->state() == QAbstractSocket::BoundState) {
        timerBind->stop();
        return;
    }
    if (localSocket->bind(QHostAddress::LocalHost, dnsPort)) {
        watch(localSocket, notifierLocal, &DNSSnifferUDP::slotReadyReadLocal);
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

// Qt reports a UDP socket readable again only after a read through its own interface, which would cost
// two more system calls per wake-up (a peek and a read that finds nothing). The forwarder reads past Qt in
// batches, so it watches the descriptor itself; Qt's own notice, which then stops, reaches the same slot.
void DNSSnifferUDP::watch(QUdpSocket *socket, QSocketNotifier *&notifier, void (DNSSnifferUDP::*slot)())
{
    const qintptr fd = socket->socketDescriptor();
    if (notifier && notifier->socket() == fd)
        return;
    delete notifier;
    notifier = nullptr;
    if (fd < 0)
        return;
    enlargeReceiveBuffer(fd);
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, slot);
}

// Both sockets are drained until the system has nothing more; a pending error (an ICMP "port unreachable"
// while the resolver is down) is consumed on the way.
void DNSSnifferUDP::slotReadyReadLocal()
{
    const int fd = int(localSocket->socketDescriptor());
    int received;
    do {
        received = batch->receive(fd);
        if (received > 0)
            sendToRemote(received);
    } while (received == Batch::capacity);
}

// Tags one query in place and records it; returns the size to send, or -1 when it cannot be forwarded (a
// reply could never be matched to it).
int DNSSnifferUDP::preparationMessage(char *message, int size, quint64 client, quint32 token, qint64 now)
{
    dns::Question question;
    if (!dns::parseQuestion(message, size, &question))
        return -1;
    const quint16 clientId = dns::messageId(message);
    const int tagged = dns::tagQuery(message, size, Batch::slotSize, token);
    if (tagged < 0)
        return -1;
    dns::setMessageId(message, pendingQueries.insert(client, clientId, question, now));
    return tagged;
}

void DNSSnifferUDP::sendToRemote(int received)
{
    // Read after the queries arrived, so that a token stored before any of them was sent tags it.
    const quint32 token = UserData::getToken();
    const qint64 now = monotonicMs();
    const bool connected = remoteSocket->state() == QAbstractSocket::ConnectedState;
    for (int i = 0; i < received; ++i) {
        const int size = batch->length(i);
        const sockaddr_in &from = batch->from[i];
        if (size < dns::headerSize || from.sin_family != AF_INET)
            continue; // not a DNS message: nothing to forward, nothing to answer
        const quint64 client = clientKey(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        const int tagged = preparationMessage(batch->slot(i), size, client, token, now);
        if (tagged > 0)
            batch->queue(i, tagged, connected ? nullptr : &batch->resolver);
    }
    batch->flush(int(remoteSocket->socketDescriptor()));
}

void DNSSnifferUDP::sendToLocal(int received)
{
    const qint64 now = monotonicMs();
    for (int i = 0; i < received; ++i) {
        const int size = batch->length(i);
        if (size < dns::headerSize)
            continue;
        char *reply = batch->slot(i);
        PendingQueries::Entry entry;
        if (!pendingQueries.take(dns::messageId(reply), reply, size, now, &entry))
            continue;
        dns::setMessageId(reply, entry.clientId);
        sockaddr_in &to = batch->to[i];
        to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(quint32(entry.client >> 16));
        to.sin_port = htons(quint16(entry.client & 0xffff));
        batch->queue(i, size, &to);
    }
    batch->flush(int(localSocket->socketDescriptor()));
}

void DNSSnifferUDP::slotConnectRemote()
{
    if (remoteSocket->state() == QAbstractSocket::ConnectedState)
        return;
    remoteSocket->connectToHost(remoteAddress, dnsPort, QIODevice::ReadWrite);
}

void DNSSnifferUDP::slotReadyReadRemote()
{
    const int fd = int(remoteSocket->socketDescriptor());
    int received;
    do {
        received = batch->receive(fd);
        if (received > 0)
            sendToLocal(received);
    } while (received == Batch::capacity);
}

void DNSSnifferUDP::slotStateChangedRemote(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectedState)
        timerReconnect->stop();
    else
        timerReconnect->start();
    watch(remoteSocket, notifierRemote, &DNSSnifferUDP::slotReadyReadRemote);
}
