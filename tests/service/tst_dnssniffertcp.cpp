#include "dnsfixtures.h"
#include "dnssniffertcp.h"
#include "forwardertest.h"
#include "sandboxguard.h"
#include "settingsfile.h"
#include "userdata.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

using namespace fixtures;

namespace {
const QHostAddress resolverAddress(QStringLiteral("127.0.0.2"));
const QHostAddress serviceAddress(QStringLiteral("127.0.0.1"));
constexpr int patience = 20000; // for what must happen, however loaded the machine

QByteArray framed(const QByteArray &message)
{
    return u16(message.size()) + message;
}

// Cuts whole messages off the front of a stream.
QList<QByteArray> takeFramed(QByteArray &stream)
{
    QList<QByteArray> messages;
    while (stream.size() >= 2) {
        const int length = dns::readU16(stream.constData());
        if (stream.size() < 2 + length)
            break;
        messages.append(stream.mid(2, length));
        stream.remove(0, 2 + length);
    }
    return messages;
}

QString nameOf(int i)
{
    return QStringLiteral("n%1.example.test").arg(i);
}

// A client on a plain descriptor, for what Qt's socket does not do: a half-close, and never reading.
class RawClient
{
public:
    explicit RawClient(int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            // Small segments and a small window, so that few answers fill what the system holds for it.
            const int mss = 536;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }

    // Sends what the system takes without waiting; returns the bytes taken.
    int sendSome(const char *data, int size)
    {
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent < 0 ? 0 : int(sent);
    }

    // Reads what is there; false once the service has closed the connection.
    bool readSome()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                stream.append(buffer, int(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            return true;
        }
    }

    int fd = -1;
    bool connected = false;
    QByteArray stream;
};
} // namespace

// The forwarder on real loopback sockets, with this test playing the filtering resolver at 127.0.0.2:53.
class TestDNSSnifferTCP : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void queryLeavesTaggedAndReplyReturnsUnchanged();
    void connectionBoundMakesRoomFromTheIdlest();
    void idleConnectionIsClosedButNotOneAwaitingItsAnswer();
    void pipeliningClientIsReadOnlyWithinItsBound();
    void goneClientsQueuedQueriesAreDropped();
    void clientThatNeverReadsIsNoLongerRead();
    void halfClosedClientGetsItsAnswersThenTheClose_data();
    void halfClosedClientGetsItsAnswersThenTheClose();
    void brokenFramesAreLoggedOnceAMinute();
    void zoneTransferReachesTheClientWhole();
    void clientThatLeavesATransferUnreadIsClosed();

private:
    void start(const DNSSnifferTCP::Limits &limits = DNSSnifferTCP::Limits());
    QTcpSocket *client();
    void readUpstream();
    void answer(const QByteArray &tagged);
    QList<QByteArray> answersOf(QTcpSocket *socket, int count);
    bool namesSeen(const QList<int> &numbers) const;

    QTcpServer *resolver = nullptr;
    QTcpSocket *upstream = nullptr;
    QByteArray upstreamStream;
    QList<QByteArray> seen; // tagged queries as the resolver got them
    bool answerAll = false;
    std::unique_ptr<DNSSnifferTCP> sniffer;
    QHash<QTcpSocket *, QByteArray> clientStreams;
};

void TestDNSSnifferTCP::initTestCase()
{
    REQUIRE_SANDBOX();
    QVERIFY(forwardertest::onTheServiceDispatcher());
    forwardertest::watchWarnings();
}

void TestDNSSnifferTCP::init()
{
    QFile::remove(SettingsFile::path());
    seen.clear();
    upstreamStream.clear();
    answerAll = false;
    resolver = new QTcpServer(this);
    QVERIFY(resolver->listen(resolverAddress, 53));
    connect(resolver, &QTcpServer::newConnection, this, [this] {
        upstream = resolver->nextPendingConnection();
        connect(upstream, &QTcpSocket::readyRead, this, &TestDNSSnifferTCP::readUpstream);
    });
}

void TestDNSSnifferTCP::cleanup()
{
    sniffer.reset();
    qDeleteAll(clientStreams.keys());
    clientStreams.clear();
    delete resolver; // and the upstream connection with it
    resolver = nullptr;
    upstream = nullptr;
    forwardertest::lines().clear();
    QCOMPARE(forwardertest::takeWarnings(), QStringList());
}

void TestDNSSnifferTCP::start(const DNSSnifferTCP::Limits &limits)
{
    sniffer = std::make_unique<DNSSnifferTCP>(limits);
    QTRY_VERIFY_WITH_TIMEOUT(upstream, patience);
}

QTcpSocket *TestDNSSnifferTCP::client()
{
    auto *socket = new QTcpSocket(this);
    clientStreams.insert(socket, QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { clientStreams[socket] += socket->readAll(); });
    socket->connectToHost(serviceAddress, 53);
    return socket;
}

void TestDNSSnifferTCP::readUpstream()
{
    upstreamStream += upstream->readAll();
    for (const QByteArray &query : takeFramed(upstreamStream)) {
        seen.append(query);
        if (answerAll)
            answer(query);
    }
}

void TestDNSSnifferTCP::answer(const QByteArray &tagged)
{
    upstream->write(framed(reply(tagged, dns::messageId(tagged.constData()))));
}

QList<QByteArray> TestDNSSnifferTCP::answersOf(QTcpSocket *socket, int count)
{
    QList<QByteArray> answers;
    (void)QTest::qWaitFor(
        [&] {
            answers += takeFramed(clientStreams[socket]);
            return answers.size() >= count;
        },
        patience);
    return answers;
}

bool TestDNSSnifferTCP::namesSeen(const QList<int> &numbers) const
{
    for (int i : numbers) {
        const QByteArray name = encodeName(nameOf(i));
        if (std::none_of(seen.cbegin(), seen.cend(), [&](const QByteArray &q) { return q.contains(name); }))
            return false;
    }
    return true;
}

void TestDNSSnifferTCP::queryLeavesTaggedAndReplyReturnsUnchanged()
{
    UserData::setToken(3735928559u);
    start();
    QTcpSocket *c = client();
    const QByteArray q = query(0xabcd, "www.example.test", 1, {optRecord()});
    c->write(framed(q));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, patience);
    const QByteArray &forwarded = seen.first();
    QCOMPARE(forwarded.size(), q.size() + 15);
    QCOMPARE(dns::readU16(forwarded.constData() + 10), quint16(2));
    QCOMPARE(forwarded.mid(2, 8), q.mid(2, 8));
    QCOMPARE(forwarded.right(15), QByteArray::fromHex("00ffed0001000000000004deadbeef"));

    answer(forwarded);
    QCOMPARE(answersOf(c, 1), QList<QByteArray>{reply(q, 0xabcd)});
}

// A flood of idle connections cannot keep others out: the one idle longest gives way. Only when every
// connection waits for answers is a newcomer closed at once.
void TestDNSSnifferTCP::connectionBoundMakesRoomFromTheIdlest()
{
    DNSSnifferTCP::Limits limits;
    limits.maxConnections = 3;
    start(limits);
    QList<QTcpSocket *> busy;
    for (int i = 0; i < 3; ++i) {
        busy << client();
        busy.last()->write(framed(query(i, nameOf(i))));
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), i + 1, patience); // accepted in this order
    }
    QTcpSocket *refused = client();
    QTRY_COMPARE_WITH_TIMEOUT(refused->state(), QAbstractSocket::UnconnectedState, patience);
    QVERIFY(forwardertest::lines().join('\n').contains("A connection is refused: 3 connections are open"));

    for (int i = 0; i < 3; ++i) {
        answer(seen[i]);
        QCOMPARE(answersOf(busy[i], 1).size(), 1);
        QTest::qWait(20); // apart on the forwarder's coarse clock, so that the order of idleness is clear
    }
    QTcpSocket *newcomer = client();
    newcomer->write(framed(query(3, nameOf(3))));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 4, patience);
    answer(seen[3]);
    QCOMPARE(answersOf(newcomer, 1).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(busy[0]->state(), QAbstractSocket::UnconnectedState, patience);
    for (int i = 1; i < 3; ++i) {
        QCOMPARE(busy[i]->state(), QAbstractSocket::ConnectedState);
        busy[i]->write(framed(query(10 + i, nameOf(10 + i))));
    }
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 6, patience);
}

void TestDNSSnifferTCP::idleConnectionIsClosedButNotOneAwaitingItsAnswer()
{
    DNSSnifferTCP::Limits limits;
    limits.idleTimeoutMs = 300;
    start(limits);
    QTcpSocket *idle = client();
    QTcpSocket *waiting = client();
    waiting->write(framed(query(1, nameOf(1))));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, patience);
    QTRY_COMPARE_WITH_TIMEOUT(idle->state(), QAbstractSocket::UnconnectedState, patience);
    QCOMPARE(waiting->state(), QAbstractSocket::ConnectedState);

    answer(seen.first());
    QCOMPARE(answersOf(waiting, 1).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(waiting->state(), QAbstractSocket::UnconnectedState, patience);
}

// One client pipelines far more than its bound: only the bound goes upstream, another client is not held up
// behind it, and each answer lets one more of its queries through.
void TestDNSSnifferTCP::pipeliningClientIsReadOnlyWithinItsBound()
{
    DNSSnifferTCP::Limits limits;
    limits.maxUnansweredPerClient = 4;
    start(limits);
    QTcpSocket *flood = client();
    QByteArray queries;
    for (int i = 0; i < 20; ++i)
        queries += framed(query(i, nameOf(i)));
    flood->write(queries);
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 4, patience);
    QVERIFY(namesSeen({0, 1, 2, 3}));

    QTcpSocket *other = client();
    other->write(framed(query(100, nameOf(100))));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 5, patience);
    QVERIFY(namesSeen({100}));
    QTest::qWait(100);
    QCOMPARE(seen.size(), 5);

    for (int i = 0; i < 4; ++i)
        answer(seen[i]);
    QCOMPARE(answersOf(flood, 4).size(), 4);
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 9, patience);
    QVERIFY(namesSeen({4, 5, 6, 7}));

    answerAll = true;
    for (int i = 4; i < 9; ++i)
        answer(seen[i]);
    QCOMPARE(answersOf(flood, 16).size(), 16);
    QCOMPARE(answersOf(other, 1).size(), 1);
}

void TestDNSSnifferTCP::goneClientsQueuedQueriesAreDropped()
{
    DNSSnifferTCP::Limits limits;
    limits.maxUnansweredPerClient = 4;
    start(limits);
    auto gone = std::make_unique<RawClient>();
    QByteArray queries;
    for (int i = 0; i < 20; ++i)
        queries += framed(query(i, nameOf(i)));
    QCOMPARE(gone->sendSome(queries.constData(), queries.size()), queries.size());
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 4, patience);
    // Gone for good (a reset; after a plain close the rest would be answered as after a half-close).
    const linger reset = {1, 0};
    QCOMPARE(setsockopt(gone->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    gone.reset();
    for (int i = 0; i < 4; ++i)
        answer(seen[i]);

    QTcpSocket *next = client();
    next->write(framed(query(100, nameOf(100))));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 5, patience);
    QVERIFY(namesSeen({100}));
    QTest::qWait(100);
    QCOMPARE(seen.size(), 5);
}

// A client that sends and never reads: the forwarder stops reading it once its unsent answers reach the
// bound, and its memory stays bounded; when the client reads, everything it asked is answered.
void TestDNSSnifferTCP::clientThatNeverReadsIsNoLongerRead()
{
    DNSSnifferTCP::Limits limits;
    limits.maxUnsentBytesPerClient = 1024;
    start(limits);
    answerAll = true;
    RawClient flood(4096);
    QVERIFY(flood.connected);
    constexpr int total = 40000;
    QByteArray queries;
    for (int i = 0; i < total; ++i)
        queries += framed(query(i & 0xffff, nameOf(i)));
    int sent = 0;
    const auto pump = [&] { sent += flood.sendSome(queries.constData() + sent, queries.size() - sent); };
    // Until the resolver's count stands still: the forwarder has stopped reading.
    int lastSeen = -1;
    for (int round = 0; round < 100 && seen.size() != lastSeen; ++round) {
        lastSeen = seen.size();
        pump();
        QTest::qWait(300);
    }
    QCOMPARE(seen.size(), lastSeen);
    QVERIFY2(seen.size() < total / 4, qPrintable(QStringLiteral("%1 queries went upstream").arg(seen.size())));
    QVERIFY(sent < queries.size());

    // The rest, read as fast as it comes (QTest's waits sleep between rounds, and the bound is small).
    int answered = 0;
    QElapsedTimer waited;
    waited.start();
    while (answered < total && waited.elapsed() < patience * 3) {
        pump();
        flood.readSome();
        answered += takeFramed(flood.stream).size();
        QCoreApplication::processEvents();
    }
    QCOMPARE(answered, total);
    QCOMPARE(seen.size(), total);
}

void TestDNSSnifferTCP::halfClosedClientGetsItsAnswersThenTheClose_data()
{
    QTest::addColumn<int>("asked");
    QTest::newRow("three queries") << 3;
    QTest::newRow("nothing asked") << 0;
}

void TestDNSSnifferTCP::halfClosedClientGetsItsAnswersThenTheClose()
{
    QFETCH(int, asked);
    start();
    RawClient c;
    QVERIFY(c.connected);
    QByteArray queries;
    for (int i = 0; i < asked; ++i)
        queries += framed(query(i, nameOf(i)));
    QCOMPARE(c.sendSome(queries.constData(), queries.size()), queries.size());
    QCOMPARE(::shutdown(c.fd, SHUT_WR), 0);
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), asked, patience);
    QTest::qWait(100); // the forwarder sees the end of the stream before the answers come
    for (const QByteArray &q : seen)
        answer(q);

    bool open = true;
    QVERIFY(QTest::qWaitFor([&] { return !(open = c.readSome()); }, patience));
    const QList<QByteArray> answers = takeFramed(c.stream);
    QCOMPARE(answers.size(), asked);
    for (int i = 0; i < asked; ++i)
        QCOMPARE(answers[i], reply(query(i, nameOf(i)), i));
}

void TestDNSSnifferTCP::brokenFramesAreLoggedOnceAMinute()
{
    start();
    QList<QTcpSocket *> broken;
    for (int i = 0; i < 3; ++i) {
        broken << client();
        broken.last()->write(u16(5) + "abcde");
    }
    for (QTcpSocket *socket : broken)
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, patience);
    QCOMPARE(forwardertest::lines().filter("A client connection is dropped").size(), 1);

    QTcpSocket *good = client();
    good->write(framed(query(1, nameOf(1))));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, patience);
}

// Every message of the transfer reaches the client with its own ID, and the transfer counts as unanswered
// until its closing SOA: a half-closed client is closed only then.
void TestDNSSnifferTCP::zoneTransferReachesTheClientWhole()
{
    start();
    RawClient c;
    QVERIFY(c.connected);
    const QString zone = QStringLiteral("xfr.test");
    const QByteArray axfr = query(0x7777, zone, 252);
    const QByteArray q = framed(axfr);
    QCOMPARE(c.sendSome(q.constData(), q.size()), q.size());
    QCOMPARE(::shutdown(c.fd, SHUT_WR), 0);
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, patience);
    QTest::qWait(100); // the forwarder sees the end of the stream before the answers come
    const quint16 up = dns::messageId(seen.first().constData());

    const QByteArrayList sent = {
        transferMessage(axfr, up, {soaRecord(zone, 7), aRecord("a.xfr.test", 1)}),
        transferMessage(axfr, up, {aRecord("b.xfr.test", 2)}, false),
        transferMessage(axfr, up, {aRecord("c.xfr.test", 3), soaRecord(zone, 7)}, false),
    };
    QByteArrayList received;
    bool open = true;
    for (const QByteArray &message : sent) {
        QVERIFY(open);
        upstream->write(framed(message));
        QVERIFY(QTest::qWaitFor(
            [&] {
                open = c.readSome();
                received += takeFramed(c.stream);
                return received.size() == sent.indexOf(message) + 1 || !open;
            },
            patience));
    }
    QVERIFY(QTest::qWaitFor([&] { return !(open = c.readSome()); }, patience));
    QCOMPARE(received.size(), sent.size());
    for (int i = 0; i < sent.size(); ++i) {
        QByteArray expected = sent[i];
        dns::setMessageId(expected.data(), 0x7777);
        QCOMPARE(received[i], expected);
    }
}

void TestDNSSnifferTCP::clientThatLeavesATransferUnreadIsClosed()
{
    DNSSnifferTCP::Limits limits;
    limits.maxUnsentTransferBytes = 128 * 1024;
    start(limits);
    RawClient c(4096);
    QVERIFY(c.connected);
    const QString zone = QStringLiteral("xfr.test");
    const QByteArray axfr = query(1, zone, 252);
    const QByteArray q = framed(axfr);
    QCOMPARE(c.sendSome(q.constData(), q.size()), q.size());
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, patience);
    const quint16 up = dns::messageId(seen.first().constData());

    // Never closed: 4 MiB of the zone in messages of about 16 KiB.
    const QByteArray txt = record("t.xfr.test", 16, QByteArray(1, char(255)) + QByteArray(255, 'x'));
    QList<QByteArray> records{soaRecord(zone, 7)};
    for (int i = 0; i < 60; ++i)
        records.append(txt);
    upstream->write(framed(transferMessage(axfr, up, records)));
    records.removeFirst();
    const QByteArray more = framed(transferMessage(axfr, up, records, false));
    for (int i = 0; i < 255; ++i)
        upstream->write(more);
    QTRY_COMPARE_WITH_TIMEOUT(forwardertest::lines().filter("left more than 131072 bytes of a zone transfer").size(), 1,
                              patience);
    QVERIFY(QTest::qWaitFor([&] { return !c.readSome(); }, patience));
    QVERIFY(c.stream.size() < 4 * 1024 * 1024);

    // The forwarder goes on for others.
    answerAll = true;
    QTcpSocket *other = client();
    other->write(framed(query(2, nameOf(2))));
    QCOMPARE(answersOf(other, 1), QList<QByteArray>{reply(query(2, nameOf(2)), 2)});
}

FORWARDER_TEST_MAIN(TestDNSSnifferTCP)
#include "tst_dnssniffertcp.moc"
