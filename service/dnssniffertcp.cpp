#include "dnssniffertcp.h"

#include "constants.h"
#include "descriptorreserve.h"
#include "dnstcpframer.h"
#include "userdata.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(dnssniffer_tcp, "DNSSNIFFERTCP")

namespace {
constexpr quint16 dnsPort = 53;
constexpr int reconnectIntervalMs = 10000;
constexpr int listenBacklog = 128;
// One read from a client; a query cut at its end waits in the client's own buffer.
constexpr int readSize = 16 * 1024;
// Kept by every stream buffer, so that reads and the removal of what was taken allocate nothing.
constexpr int streamReserve = 4096;
// Accepting pauses this long when the system has no descriptor left and no idle connection can make room.
constexpr int acceptPauseMs = 1000;
constexpr int acceptsPerWakeUp = 64;
constexpr qint64 logIntervalMs = 60000;

quint64 keyOf(quint64 serial, int fd)
{
    return (serial << 32) | quint32(fd);
}

int fdOf(quint64 key)
{
    return int(key & 0xffffffffu);
}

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

// The end of a limited line: how many of its kind were held back since the last one.
QString heldBack(int count)
{
    return count > 0 ? QStringLiteral(" (%1 more since the last report)").arg(count) : QString();
}

} // namespace

// A client connection: a plain descriptor, so that a half-close is seen as such and reading stops at will.
struct DNSSnifferTCP::Client
{
    int fd = -1;
    quint64 key = 0;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr; // made when the system first takes less than what is to be sent
    QByteArray in;                     // what was read and not yet forwarded: the start of a query, or more
    QByteArray out;                    // answers not yet sent, from outStart on
    int outStart = 0;
    int unanswered = 0;
    qint64 lastActivity = 0;
    bool paused = false;     // at a bound: not read until below it again
    bool peerClosed = false; // the client sent all it will send; answered, the connection closes
    bool touched = false;
    bool unflushed = false;

    int unsent() const { return out.size() - outStart; }
};

DNSSnifferTCP::DNSSnifferTCP(QObject *parent) : DNSSnifferTCP(Limits(), parent) {}

DNSSnifferTCP::DNSSnifferTCP(const Limits &bounds, QObject *parent)
    : QObject(parent), limits(bounds), remoteAddress(strAddrDNS), frame(new char[dnstcp::frameCapacity]),
      readBuffer(new char[readSize]), limitedLines(logIntervalMs)
{
    remoteStream.reserve(streamReserve);
    touched.reserve(size_t(limits.maxConnections) + 1);
    unflushed.reserve(size_t(limits.maxConnections) + 1);
    pendingQueries.setDropHandler([this](const PendingQueries::Entry &entry) {
        if (Client *client = clientFor(entry.client)) {
            --client->unanswered;
            touch(*client);
        }
    });
    timerReconnect = new QTimer(this);

    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(dnsPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    tcpServer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (tcpServer < 0 || setsockopt(tcpServer, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(tcpServer, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(tcpServer, listenBacklog) != 0) {
        qCDebug(dnssniffer_tcp) << "DNS (TCP) server is not started";
        if (tcpServer >= 0)
            ::close(tcpServer);
        tcpServer = -1;
        return;
    }
    serverNotifier = new QSocketNotifier(tcpServer, QSocketNotifier::Read, this);
    connect(serverNotifier, &QSocketNotifier::activated, this, &DNSSnifferTCP::slotNewConnection);
    timerAccept = new QTimer(this);
    timerAccept->setSingleShot(true);
    timerAccept->setInterval(acceptPauseMs);
    connect(timerAccept, &QTimer::timeout, this, &DNSSnifferTCP::slotResumeAccepting);
    // Idle connections are looked for a few times within the time-out, only while there are connections.
    timerIdle = new QTimer(this);
    timerIdle->setInterval(qMax(50, limits.idleTimeoutMs / 10));
    connect(timerIdle, &QTimer::timeout, this, &DNSSnifferTCP::slotCloseIdle);

    remoteSocket = new QTcpSocket(this);
    connect(remoteSocket, &QTcpSocket::stateChanged, this, &DNSSnifferTCP::slotStateChangedRemote);
    connect(remoteSocket, &QTcpSocket::readyRead, this, &DNSSnifferTCP::slotReadyReadRemote);

    slotConnectRemote();

    timerReconnect->setInterval(reconnectIntervalMs);
    connect(timerReconnect, &QTimer::timeout, this, &DNSSnifferTCP::slotConnectRemote);

    qCDebug(dnssniffer_tcp) << "CREATE";
}

DNSSnifferTCP::~DNSSnifferTCP()
{
    for (auto &client : clients) {
        if (!client)
            continue;
        delete client->reader;
        delete client->writer;
        ::close(client->fd);
    }
    delete serverNotifier;
    if (tcpServer >= 0)
        ::close(tcpServer);
}

void DNSSnifferTCP::slotNewConnection()
{
    const qint64 now = monotonicMs();
    for (int i = 0; i < acceptsPerWakeUp; ++i) {
        int fd = ::accept4(tcpServer, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        int error = errno;
        if (descriptorreserve::intoReserve(fd)) {
            // As good as no descriptor left: the rest is the service's own.
            ::close(fd);
            fd = -1;
            error = EMFILE;
        }
        if (fd >= 0) {
            if (clientCount >= limits.maxConnections && !closeIdlest()) {
                ::close(fd);
                int others = 0;
                if (limitedLines.admit(Refused, now, &others))
                    qCDebug(dnssniffer_tcp).noquote()
                        << QStringLiteral("A connection is refused: %1 connections are open, none of them idle%2")
                               .arg(clientCount)
                               .arg(heldBack(others));
                continue;
            }
            addClient(fd, now);
            continue;
        }
        if (error == EINTR || error == ECONNABORTED || error == EPROTO)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            break;
        // Out of descriptors or memory: an idle connection of this forwarder makes room, else accepting pauses
        // (the listening socket would stay readable and keep the thread busy).
        if ((error == EMFILE || error == ENFILE) && closeIdlest())
            continue;
        int others = 0;
        if (limitedLines.admit(AcceptFailed, now, &others))
            qCDebug(dnssniffer_tcp).noquote() << QStringLiteral("Accepting pauses for %1 s: %2%3")
                                                     .arg(acceptPauseMs / 1000)
                                                     .arg(qt_error_string(error))
                                                     .arg(heldBack(others));
        serverNotifier->setEnabled(false);
        timerAccept->start();
        break;
    }
    settle();
}

void DNSSnifferTCP::slotResumeAccepting()
{
    serverNotifier->setEnabled(true);
}

void DNSSnifferTCP::addClient(int fd, qint64 now)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (size_t(fd) >= clients.size())
        clients.resize(size_t(fd) + 1);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->key = keyOf(nextSerial++, fd);
    client->lastActivity = now;
    client->reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(client->reader, &QSocketNotifier::activated, this, &DNSSnifferTCP::slotReadyReadLocal);
    clients[size_t(fd)] = std::move(client);
    if (clientCount++ == 0)
        timerIdle->start();
}

DNSSnifferTCP::Client *DNSSnifferTCP::clientFor(quint64 key) const
{
    const size_t fd = size_t(fdOf(key));
    if (fd >= clients.size())
        return nullptr;
    Client *client = clients[fd].get();
    return client && client->key == key ? client : nullptr;
}

// The connection idle longest (nothing unanswered, nothing unsent) is closed to make room; false when none is.
bool DNSSnifferTCP::closeIdlest()
{
    Client *idlest = nullptr;
    for (const auto &client : clients) {
        if (client && client->unanswered == 0 && client->unsent() == 0 &&
            (!idlest || client->lastActivity < idlest->lastActivity))
            idlest = client.get();
    }
    if (!idlest)
        return false;
    closeClient(*idlest);
    return true;
}

void DNSSnifferTCP::closeClient(Client &client)
{
    // Its queued work goes with it: replies still on their way find no entry, a closed connection is never
    // written to.
    if (client.unanswered > 0)
        pendingQueries.removeClient(client.key);
    // The notifiers may be the very senders of the running slot.
    for (QSocketNotifier *notifier : {client.reader, client.writer}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    const int fd = client.fd;
    ::close(fd);
    clients[size_t(fd)].reset();
    if (--clientCount == 0)
        timerIdle->stop();
}

void DNSSnifferTCP::slotReadyReadLocal()
{
    auto *notifier = qobject_cast<QSocketNotifier *>(sender());
    if (!notifier)
        return;
    const size_t fd = size_t(notifier->socket());
    Client *client = fd < clients.size() ? clients[fd].get() : nullptr;
    if (!client || client->reader != notifier)
        return;
    ssize_t got;
    do {
        got = ::recv(client->fd, readBuffer.get(), readSize, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            closeClient(*client);
        settle();
        return;
    }
    if (got == 0) {
        // A half-close (RFC 7766 allows it): what was asked is still answered, then the connection closes.
        client->peerClosed = true;
        client->reader->setEnabled(false);
        touch(*client);
        settle();
        return;
    }
    client->lastActivity = monotonicMs();
    if (client->in.isEmpty()) {
        // The usual case: whole queries, forwarded from where they were read.
        const int taken = forward(*client, readBuffer.get(), int(got));
        if (taken >= 0 && taken < got) {
            if (client->in.capacity() < streamReserve)
                client->in.reserve(streamReserve);
            client->in.append(readBuffer.get() + taken, int(got) - taken);
        }
    } else {
        client->in.append(readBuffer.get(), int(got));
        forwardBuffered(*client);
    }
    settle();
}

void DNSSnifferTCP::forwardBuffered(Client &client)
{
    const int taken = forward(client, client.in.constData(), client.in.size());
    if (taken > 0)
        client.in.remove(0, taken); // keeps the buffer
}

int DNSSnifferTCP::forward(Client &client, const char *data, int size)
{
    // Read once the queries are here, so that a token stored before any of them was sent tags it.
    const quint32 token = UserData::getToken();
    bool limited = false;
    ++forwarding;
    const int taken = dnstcp::takeMessages(data, size, [&](const char *query, int length) {
        if (overLimits(client)) {
            limited = true;
            return false;
        }
        sendToRemote(client, query, length, token);
        return true;
    });
    --forwarding;
    if (taken < 0) {
        int others = 0;
        if (limitedLines.admit(BadFrame, monotonicMs(), &others))
            qCDebug(dnssniffer_tcp).noquote()
                << "A client connection is dropped: a message length is shorter than a DNS header" + heldBack(others);
        closeClient(client);
        return -1;
    }
    if (limited != client.paused) {
        client.paused = limited;
        if (!client.peerClosed)
            client.reader->setEnabled(!limited);
    }
    return taken;
}

bool DNSSnifferTCP::overLimits(const Client &client) const
{
    return client.unanswered >= limits.maxUnansweredPerClient || client.unsent() >= limits.maxUnsentBytesPerClient;
}

void DNSSnifferTCP::touch(Client &client)
{
    if (client.touched)
        return;
    client.touched = true;
    touched.push_back(client.key);
}

void DNSSnifferTCP::settle()
{
    // Never under a client's forwarding (a failed connection attempt drops the held queries from there), and
    // not twice at once: the outer walk takes what the inner one would.
    if (forwarding > 0 || settling)
        return;
    settling = true;
    // Reading on may forward queries that push others out of the pending table, which touches their
    // clients: the list grows while it is walked.
    for (size_t i = 0; i < touched.size(); ++i) {
        Client *client = clientFor(touched[i]);
        if (!client)
            continue;
        client->touched = false;
        if (client->paused && !overLimits(*client)) {
            forwardBuffered(*client); // reads on unless it reached a bound again
            client = clientFor(touched[i]);
            if (!client)
                continue;
        }
        if (client->peerClosed && !client->paused && client->unanswered == 0 && client->unsent() == 0)
            closeClient(*client);
    }
    touched.clear();
    settling = false;
}

void DNSSnifferTCP::slotWriteLocal()
{
    auto *notifier = qobject_cast<QSocketNotifier *>(sender());
    if (!notifier)
        return;
    const size_t fd = size_t(notifier->socket());
    Client *client = fd < clients.size() ? clients[fd].get() : nullptr;
    if (!client || client->writer != notifier)
        return;
    flush(*client, monotonicMs());
    settle();
}

void DNSSnifferTCP::flush(Client &client, qint64 now)
{
    const bool wasOver = overLimits(client);
    while (client.unsent() > 0) {
        const ssize_t sent = ::send(client.fd, client.out.constData() + client.outStart, size_t(client.unsent()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.outStart += int(sent);
            client.lastActivity = now;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!client.writer) {
                client.writer = new QSocketNotifier(client.fd, QSocketNotifier::Write, this);
                connect(client.writer, &QSocketNotifier::activated, this, &DNSSnifferTCP::slotWriteLocal);
            }
            client.writer->setEnabled(true);
            // What was sent leaves the buffer now and then, not at every partial send.
            if (client.outStart > client.out.size() / 2) {
                client.out.remove(0, client.outStart);
                client.outStart = 0;
            }
            if (wasOver && !overLimits(client))
                touch(client);
            return;
        }
        closeClient(client); // the client went away
        return;
    }
    client.out.resize(0); // keeps the buffer
    client.outStart = 0;
    if (client.writer)
        client.writer->setEnabled(false);
    touch(client);
}

void DNSSnifferTCP::slotCloseIdle()
{
    const qint64 now = monotonicMs();
    // Queries whose replies never came count no longer.
    pendingQueries.expire(now);
    settle();
    for (auto &client : clients) {
        if (client && client->unanswered == 0 && now - client->lastActivity >= limits.idleTimeoutMs)
            closeClient(*client);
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
    const bool inStep = dnstcp::takeMessages(remoteStream, [this, now](const char *reply, int length) {
        sendToLocal(reply, length, now);
        return true;
    });
    if (!inStep) {
        qCDebug(dnssniffer_tcp) << "The connection to the filtering resolver is dropped: a reply length is shorter "
                                   "than a DNS header";
        remoteSocket->abort();
    }
    // Each client's answers of this read leave in one send.
    for (const quint64 key : unflushed) {
        if (Client *client = clientFor(key)) {
            client->unflushed = false;
            flush(*client, now);
        }
    }
    unflushed.clear();
    settle();
}

void DNSSnifferTCP::slotStateChangedRemote(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectedState) {
        timerReconnect->stop();
        if (!held.isEmpty()) {
            remoteSocket->write(held);
            held.resize(0);
            heldCount = 0;
        }
        return;
    }
    timerReconnect->start();
    if (state == QAbstractSocket::UnconnectedState) {
        // The attempt failed or the resolver closed the connection: what was held is dropped, clients retry.
        dropHeld();
        remoteStream.resize(0); // keeps its buffer
        settle();
    }
}

void DNSSnifferTCP::dropHeld()
{
    dnstcp::takeMessages(held.constData(), held.size(), [this](const char *query, int) {
        PendingQueries::Entry entry;
        if (pendingQueries.remove(dns::messageId(query), &entry)) {
            if (Client *client = clientFor(entry.client)) {
                --client->unanswered;
                touch(*client);
            }
        }
        return true;
    });
    held.clear();
    heldCount = 0;
}

// Builds the framed, tagged query in the frame buffer; returns its size with the prefix, or -1 when it cannot
// be forwarded.
int DNSSnifferTCP::preparationMessage(Client &client, const char *query, int length, quint32 token)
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
    dns::setMessageId(message, pendingQueries.insert(client.key, dns::messageId(query), question, monotonicMs(),
                                                     dns::transferOf(query, length, question)));
    ++client.unanswered;
    dns::writeU16(frame.get(), quint16(tagged));
    return dnstcp::lengthPrefixSize + tagged;
}

void DNSSnifferTCP::sendToRemote(Client &client, const char *query, int length, quint32 token)
{
    // Beyond these bounds the query is dropped before it is recorded; the client retries.
    const int framedLength = dnstcp::lengthPrefixSize + length + dns::tagRecordSize;
    const bool connected = remoteSocket->state() == QAbstractSocket::ConnectedState;
    if (connected ? remoteSocket->bytesToWrite() + framedLength > limits.maxUpstreamBytes
                  : (heldCount >= limits.maxHeldQueries || held.size() + framedLength > limits.maxUpstreamBytes))
        return;
    const int size = preparationMessage(client, query, length, token);
    if (size < 0)
        return;
    // Qt's socket copies into its write buffer and sends what a round of the event loop gathered at once.
    if (connected) {
        remoteSocket->write(frame.get(), size);
        return;
    }
    held.append(frame.get(), size);
    ++heldCount;
    // Held before connecting, so that an attempt that fails at once drops it like the others.
    if (remoteSocket->state() == QAbstractSocket::UnconnectedState)
        slotConnectRemote();
}

void DNSSnifferTCP::sendToLocal(const char *reply, int length, qint64 now)
{
    PendingQueries::Entry entry;
    bool more = false;
    if (!pendingQueries.take(dns::messageId(reply), reply, length, now, &entry, &more))
        return;
    Client *client = clientFor(entry.client);
    if (!client)
        return;
    if (more && client->unsent() + dnstcp::lengthPrefixSize + length > limits.maxUnsentTransferBytes) {
        int others = 0;
        if (limitedLines.admit(TransferUnread, now, &others))
            qCDebug(dnssniffer_tcp).noquote()
                << QStringLiteral("A client connection is closed: it left more than %1 bytes of a zone transfer "
                                  "unread%2")
                       .arg(limits.maxUnsentTransferBytes)
                       .arg(heldBack(others));
        closeClient(*client); // the transfer's entry goes with it
        return;
    }
    if (!more) {
        --client->unanswered;
        touch(*client);
    }
    const int old = client->out.size();
    if (client->out.capacity() < streamReserve)
        client->out.reserve(streamReserve);
    client->out.resize(old + dnstcp::lengthPrefixSize + length);
    char *framed = client->out.data() + old;
    dns::writeU16(framed, quint16(length));
    std::memcpy(framed + dnstcp::lengthPrefixSize, reply, size_t(length));
    dns::setMessageId(framed + dnstcp::lengthPrefixSize, entry.clientId);
    if (!client->unflushed) {
        client->unflushed = true;
        unflushed.push_back(client->key);
    }
}
