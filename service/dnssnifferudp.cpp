#include "dnssnifferudp.h"

#include "constants.h"
#include "userdata.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
void enlargeReceiveBuffer(int fd)
{
    constexpr int bytes = 4 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); // without the right: up to the limit
}

sockaddr_in ipv4(quint32 address, quint16 port)
{
    sockaddr_in result = {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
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
    batch->resolver = ipv4(remoteAddress.toIPv4Address(), dnsPort);

    timerReconnect = new QTimer(this);

    // A machine that points its resolver here while nothing listens has no DNS at all: keep trying.
    timerBind = new QTimer(this);
    timerBind->setInterval(rebindIntervalMs);
    connect(timerBind, &QTimer::timeout, this, &DNSSnifferUDP::slotBindLocal);
    slotBindLocal();

    slotConnectRemote();

    timerReconnect->setInterval(reconnectIntervalMs);
    connect(timerReconnect, &QTimer::timeout, this, &DNSSnifferUDP::slotConnectRemote);

    qCDebug(dnssniffer_udp) << "CREATE";
}

DNSSnifferUDP::~DNSSnifferUDP()
{
    // The notifiers go before their descriptors are closed.
    delete notifierLocal;
    delete notifierRemote;
    if (localSocket >= 0)
        ::close(localSocket);
    if (remoteSocket >= 0)
        ::close(remoteSocket);
}

int DNSSnifferUDP::openSocket(QSocketNotifier *&notifier, void (DNSSnifferUDP::*slot)())
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qCDebug(dnssniffer_udp).noquote() << "No UDP socket:" << qt_error_string(errno);
        return -1;
    }
    enlargeReceiveBuffer(fd);
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, slot);
    return fd;
}

void DNSSnifferUDP::slotBindLocal()
{
    if (localBound) {
        timerBind->stop();
        return;
    }
    if (localSocket < 0)
        localSocket = openSocket(notifierLocal, &DNSSnifferUDP::slotReadyReadLocal);
    const sockaddr_in local = ipv4(INADDR_LOOPBACK, dnsPort);
    if (localSocket >= 0 && ::bind(localSocket, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0) {
        localBound = true;
        if (timerBind->isActive())
            qCDebug(dnssniffer_udp) << "DNS (UDP) server is started";
        timerBind->stop();
        return;
    }
    if (!timerBind->isActive()) {
        qCDebug(dnssniffer_udp).noquote() << "DNS (UDP) server is not started:" << qt_error_string(errno)
                                          << "- retrying every" << rebindIntervalMs / 1000 << "s";
        timerBind->start();
    }
}

// Both sockets are drained until the system has nothing more; a pending error (an ICMP "port unreachable"
// while the resolver is down) is consumed on the way.
void DNSSnifferUDP::slotReadyReadLocal()
{
    int received;
    do {
        received = batch->receive(localSocket);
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
    for (int i = 0; i < received; ++i) {
        const int size = batch->length(i);
        const sockaddr_in &from = batch->from[i];
        if (size < dns::headerSize || from.sin_family != AF_INET)
            continue; // not a DNS message: nothing to forward, nothing to answer
        const quint64 client = clientKey(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        const int tagged = preparationMessage(batch->slot(i), size, client, token, now);
        if (tagged > 0)
            batch->queue(i, tagged, remoteConnected ? nullptr : &batch->resolver);
    }
    batch->flush(remoteSocket);
}

void DNSSnifferUDP::sendToLocal(int received)
{
    const qint64 now = monotonicMs();
    for (int i = 0; i < received; ++i) {
        const int size = batch->length(i);
        const sockaddr_in &from = batch->from[i];
        // Not connected, the socket takes datagrams from anyone: only the resolver's count.
        if (size < dns::headerSize || from.sin_addr.s_addr != batch->resolver.sin_addr.s_addr ||
            from.sin_port != batch->resolver.sin_port)
            continue;
        char *reply = batch->slot(i);
        PendingQueries::Entry entry;
        if (!pendingQueries.take(dns::messageId(reply), reply, size, now, &entry))
            continue;
        dns::setMessageId(reply, entry.clientId);
        batch->to[i] = ipv4(quint32(entry.client >> 16), quint16(entry.client & 0xffff));
        batch->queue(i, size, &batch->to[i]);
    }
    batch->flush(localSocket);
}

void DNSSnifferUDP::slotConnectRemote()
{
    if (remoteConnected)
        return;
    if (remoteSocket < 0)
        remoteSocket = openSocket(notifierRemote, &DNSSnifferUDP::slotReadyReadRemote);
    // A datagram socket connects at once or not at all (no route, say); meanwhile queries go out addressed.
    const bool connected =
        remoteSocket >= 0 &&
        ::connect(remoteSocket, reinterpret_cast<const sockaddr *>(&batch->resolver), sizeof batch->resolver) == 0;
    slotStateChangedRemote(connected ? QAbstractSocket::ConnectedState : QAbstractSocket::UnconnectedState);
}

void DNSSnifferUDP::slotReadyReadRemote()
{
    int received;
    do {
        received = batch->receive(remoteSocket);
        if (received > 0)
            sendToLocal(received);
    } while (received == Batch::capacity);
}

void DNSSnifferUDP::slotStateChangedRemote(QAbstractSocket::SocketState state)
{
    remoteConnected = state == QAbstractSocket::ConnectedState;
    if (remoteConnected)
        timerReconnect->stop();
    else
        timerReconnect->start();
}
