#include "dnsfixtures.h"
#include "dnssnifferudp.h"
#include "forwardertest.h"
#include "sandboxguard.h"
#include "settingsfile.h"
#include "userdata.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

using namespace fixtures;

namespace {
// Two loopback addresses let the resolver and the forwarder both hold port 53 on one machine.
const QHostAddress resolverAddress(QStringLiteral("127.0.0.2"));
const QHostAddress serviceAddress(QStringLiteral("127.0.0.1"));

// The token is the last four bytes of a tagged query, high byte first, so bytes de ad be ef give
// 3735928559. The argument must hold at least four bytes.
quint32 tokenOf(const QByteArray &tagged)
{
    const QByteArray tail = tagged.right(4);
    // The step through quint8 matters where char is signed: 0xde would otherwise widen to a
    // negative number and set the bits above it.
    return (quint32(quint8(tail[0])) << 24) | (quint32(quint8(tail[1])) << 16) | (quint32(quint8(tail[2])) << 8) |
           quint8(tail[3]);
}
} // namespace

// The forwarder on real loopback sockets, with this test playing the filtering resolver at 127.0.0.2:53.
class TestDNSSnifferUDP : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void queryLeavesTaggedAndReplyReturnsUnchanged();
    void clientsSharingAnIdEachGetTheirOwnReply();
    void unansweredQueryDoesNotCatchALaterReply();
    void replyToAClientOnAnotherLoopbackAddress();
    void newTokenTagsTheVeryNextQuery();
    void strayAndForgedRepliesAreDropped();
    void shortDatagramsAreDroppedAndServingGoesOn();
    void burstFromClientsSharingIdsIsAllAnswered();
    void largestDatagramsPassWhole();
    void bindsOnceThePortIsFree();

private:
    // Returns an empty array when no query arrives in time; lastSender and lastSenderPort then
    // keep their old values.
    QByteArray receiveAtResolver();
    QUdpSocket *client(const QHostAddress &address = serviceAddress);

    QUdpSocket *resolver = nullptr;
    DNSSnifferUDP *sniffer = nullptr;
    QHostAddress lastSender;
    quint16 lastSenderPort = 0;
};

void TestDNSSnifferUDP::initTestCase()
{
    REQUIRE_SANDBOX();
    QVERIFY(forwardertest::onTheServiceDispatcher());
    forwardertest::watchWarnings();
}

void TestDNSSnifferUDP::init()
{
    QFile::remove(SettingsFile::path());
    resolver = new QUdpSocket(this);
    QVERIFY(resolver->bind(resolverAddress, 53));
    sniffer = new DNSSnifferUDP(this);
}

void TestDNSSnifferUDP::cleanup()
{
    // The forwarder and the resolver go first and by name. The resolver is itself a QUdpSocket
    // child of this object, so the sweep below would delete it too and leave the pointer dangling.
    delete sniffer;
    sniffer = nullptr;
    delete resolver;
    resolver = nullptr;
    qDeleteAll(findChildren<QUdpSocket *>());
    QCOMPARE(forwardertest::takeWarnings(), QStringList());
}

// Waits long for a query that must come: a loaded machine may take seconds to run the forwarder.
QByteArray TestDNSSnifferUDP::receiveAtResolver()
{
    if (!QTest::qWaitFor([this] { return resolver->hasPendingDatagrams(); }, 20000))
        return QByteArray();
    QNetworkDatagram datagram = resolver->receiveDatagram();
    lastSender = datagram.senderAddress();
    lastSenderPort = quint16(datagram.senderPort());
    return datagram.data();
}

QUdpSocket *TestDNSSnifferUDP::client(const QHostAddress &address)
{
    auto *socket = new QUdpSocket(this);
    socket->bind(address, 0);
    return socket;
}

void TestDNSSnifferUDP::queryLeavesTaggedAndReplyReturnsUnchanged()
{
    UserData::setToken(3735928559u);
    QUdpSocket *c = client();
    const QByteArray q = query(0xabcd, "www.example.test", 1, {optRecord()});
    c->writeDatagram(q, serviceAddress, 53);

    const QByteArray forwarded = receiveAtResolver();
    // The tag is 15 bytes at the end. In front of it only the ID (bytes 0 and 1) and the
    // additional count (bytes 10 and 11) may change: flags, the other counts and the question stay
    // as sent.
    QCOMPARE(forwarded.size(), q.size() + 15);
    QCOMPARE(forwarded.mid(2, 8), q.mid(2, 8));
    QCOMPARE(dns::readU16(forwarded.constData() + 10), quint16(2));
    QCOMPARE(forwarded.mid(12, q.size() - 12), q.mid(12));
    QCOMPARE(tokenOf(forwarded), 3735928559u);

    QByteArray answer = reply(q, dns::messageId(forwarded.constData())) + QByteArray::fromHex("00002904d0000000000000");
    answer[11] = 1;
    resolver->writeDatagram(answer, lastSender, lastSenderPort);
    QTRY_VERIFY(c->hasPendingDatagrams());
    QByteArray expected = answer;
    dns::setMessageId(expected.data(), 0xabcd);
    QCOMPARE(c->receiveDatagram().data(), expected);
}

void TestDNSSnifferUDP::clientsSharingAnIdEachGetTheirOwnReply()
{
    QUdpSocket *first = client();
    QUdpSocket *second = client();
    const QByteArray q1 = query(0x0101, "www.example.test");
    const QByteArray q2 = query(0x0101, "mail.example.test");
    first->writeDatagram(q1, serviceAddress, 53);
    // Reading the first query before the second is sent settles which upstream ID belongs to which
    // client.
    const QByteArray f1 = receiveAtResolver();
    second->writeDatagram(q2, serviceAddress, 53);
    const QByteArray f2 = receiveAtResolver();
    QVERIFY(!f1.isEmpty() && !f2.isEmpty());
    QVERIFY(dns::messageId(f1.constData()) != dns::messageId(f2.constData()));

    // The later query is answered first.
    resolver->writeDatagram(reply(q2, dns::messageId(f2.constData())), lastSender, lastSenderPort);
    // lastSender was recorded from f2, so this reply to q1 relies on both queries leaving the
    // forwarder from one address and port.
    resolver->writeDatagram(reply(q1, dns::messageId(f1.constData())), lastSender, lastSenderPort);
    QTRY_VERIFY(first->hasPendingDatagrams() && second->hasPendingDatagrams());
    QCOMPARE(first->receiveDatagram().data(), reply(q1, 0x0101));
    QCOMPARE(second->receiveDatagram().data(), reply(q2, 0x0101));
}

void TestDNSSnifferUDP::unansweredQueryDoesNotCatchALaterReply()
{
    QUdpSocket *old = client();
    QUdpSocket *later = client();
    // Both clients send identical bytes, so neither the ID nor the question tells them apart; only
    // the upstream ID can.
    const QByteArray q = query(7, "www.example.test");
    old->writeDatagram(q, serviceAddress, 53);
    QVERIFY(!receiveAtResolver().isEmpty()); // the resolver never answers this one
    later->writeDatagram(q, serviceAddress, 53);
    const QByteArray forwarded = receiveAtResolver();
    resolver->writeDatagram(reply(q, dns::messageId(forwarded.constData())), lastSender, lastSenderPort);
    QTRY_VERIFY(later->hasPendingDatagrams());
    QCOMPARE(later->receiveDatagram().data(), reply(q, 7));
    // Gives a copy wrongly sent to the first client time to arrive before its absence is checked.
    QTest::qWait(50);
    QVERIFY(!old->hasPendingDatagrams());
}

void TestDNSSnifferUDP::replyToAClientOnAnotherLoopbackAddress()
{
    QUdpSocket *c = client(QHostAddress(QStringLiteral("127.0.0.53")));
    const QByteArray q = query(99, "www.example.test");
    c->writeDatagram(q, serviceAddress, 53);
    const QByteArray forwarded = receiveAtResolver();
    resolver->writeDatagram(reply(q, dns::messageId(forwarded.constData())), lastSender, lastSenderPort);
    QTRY_VERIFY(c->hasPendingDatagrams());
    QCOMPARE(c->receiveDatagram().data(), reply(q, 99));
}

void TestDNSSnifferUDP::newTokenTagsTheVeryNextQuery()
{
    QUdpSocket *c = client();
    const QByteArray q = query(1, "www.example.test");
    c->writeDatagram(q, serviceAddress, 53);
    // init() removed the settings file, so this query carries token 0. No reply is sent in this
    // test, as only the tag matters.
    QCOMPARE(tokenOf(receiveAtResolver()), 0u);

    UserData::setToken(77);
    c->writeDatagram(q, serviceAddress, 53);
    QCOMPARE(tokenOf(receiveAtResolver()), 77u);

    // This time the file is written directly, bypassing UserData::setToken(), so the forwarder has
    // to notice a change made outside that call. Closing the file flushes it before the query goes
    // out.
    QFile file(SettingsFile::path());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[USER]\nTOKEN=78\n");
    file.close();
    c->writeDatagram(q, serviceAddress, 53);
    QCOMPARE(tokenOf(receiveAtResolver()), 78u);
}

void TestDNSSnifferUDP::strayAndForgedRepliesAreDropped()
{
    QUdpSocket *c = client();
    const QByteArray q = query(5, "www.example.test");
    c->writeDatagram(q, serviceAddress, 53);
    const QByteArray forwarded = receiveAtResolver();
    const quint16 upstreamId = dns::messageId(forwarded.constData());
    resolver->writeDatagram(reply(q, quint16(upstreamId + 1)), lastSender, lastSenderPort);
    // The right upstream ID with another question: a matching ID alone must not be enough.
    resolver->writeDatagram(reply(query(5, "evil.example.test"), upstreamId), lastSender, lastSenderPort);
    resolver->writeDatagram(QByteArray(3, 'x'), lastSender, lastSenderPort);
    // The bad replies must not have used up the waiting query, or this genuine one would find
    // nothing to match.
    resolver->writeDatagram(reply(q, upstreamId), lastSender, lastSenderPort);
    resolver->writeDatagram(reply(q, upstreamId), lastSender, lastSenderPort); // duplicate
    QTRY_VERIFY(c->hasPendingDatagrams());
    QCOMPARE(c->receiveDatagram().data(), reply(q, 5));
    QTest::qWait(50);
    QVERIFY(!c->hasPendingDatagrams());
}

void TestDNSSnifferUDP::shortDatagramsAreDroppedAndServingGoesOn()
{
    QUdpSocket *c = client();
    // Nothing, then one byte short of a header, then a full header with its question cut after the
    // first label (12 + 4 bytes).
    c->writeDatagram(QByteArray(), serviceAddress, 53);
    c->writeDatagram(QByteArray(11, 'x'), serviceAddress, 53);
    c->writeDatagram(query(1, "www.example.test").left(16), serviceAddress, 53);
    const QByteArray q = query(2, "www.example.test");
    c->writeDatagram(q, serviceAddress, 53);
    const QByteArray forwarded = receiveAtResolver();
    QCOMPARE(forwarded.mid(12, q.size() - 12), q.mid(12));
    QVERIFY(!resolver->hasPendingDatagrams());
}

// More queries at once than the forwarder moves in one system call, every client using the same IDs: each
// query gets its own answer, whatever the order of the replies.
void TestDNSSnifferUDP::burstFromClientsSharingIdsIsAllAnswered()
{
    UserData::setToken(4242);
    // Twice a batch, and few enough that the default receive buffer of this test's resolver holds them all.
    constexpr int clients = 3;
    constexpr int perClient = 40;
    QList<QUdpSocket *> sockets;
    for (int c = 0; c < clients; ++c)
        sockets << client(QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + c)));
    for (int i = 0; i < perClient; ++i)
        for (int c = 0; c < clients; ++c)
            sockets[c]->writeDatagram(query(i, QStringLiteral("n%1.c%2.example.test").arg(i).arg(c)), serviceAddress,
                                      53);

    QList<QByteArray> forwarded;
    // The lambda drains the socket on each retry and adds to the same list, so the count grows
    // until all 120 queries are in.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 while (resolver->hasPendingDatagrams()) {
                                     QNetworkDatagram d = resolver->receiveDatagram();
                                     lastSender = d.senderAddress();
                                     lastSenderPort = quint16(d.senderPort());
                                     forwarded << d.data();
                                 }
                                 return forwarded.size() == clients * perClient;
                             }()),
                             10000);
    QSet<quint16> upstreamIds;
    for (auto it = forwarded.crbegin(); it != forwarded.crend(); ++it) {
        QCOMPARE(tokenOf(*it), 4242u);
        upstreamIds << dns::messageId(it->constData());
        QByteArray answer = reply(it->left(it->size() - 15), dns::messageId(it->constData()));
        resolver->writeDatagram(answer, lastSender, lastSenderPort);
    }
    QCOMPARE(upstreamIds.size(), clients * perClient);

    for (int c = 0; c < clients; ++c) {
        QSet<int> answered;
        QTRY_VERIFY_WITH_TIMEOUT(
            ([&] {
                while (sockets[c]->hasPendingDatagrams()) {
                    const QByteArray r = sockets[c]->receiveDatagram().data();
                    const int id = dns::messageId(r.constData());
                    // An ID counts only when the answer names the same ID and client; repeats do
                    // not raise the count.
                    if (r.contains(encodeName(QStringLiteral("n%1.c%2.example.test").arg(id).arg(c))))
                        answered << id;
                }
                return answered.size() == perClient;
            }()),
            10000);
    }
}

void TestDNSSnifferUDP::largestDatagramsPassWhole()
{
    // The largest UDP payload over IPv4 is 65507 bytes: the largest query that still has room for the tag,
    // padded by an additional record, and the largest reply.
    const QByteArray q = query(0x7777, "big.example.test", 1, {QByteArray(65507 - 15 - 34, 'p')});
    QCOMPARE(q.size(), 65507 - 15);
    QUdpSocket *c = client();
    QCOMPARE(c->writeDatagram(q, serviceAddress, 53), qint64(q.size()));
    const QByteArray forwarded = receiveAtResolver();
    QCOMPARE(forwarded.size(), q.size() + 15);
    QCOMPARE(forwarded.mid(12, q.size() - 12), q.mid(12));

    QByteArray answer = reply(query(0, "big.example.test"), dns::messageId(forwarded.constData()));
    answer += QByteArray(65507 - answer.size(), 'r');
    resolver->writeDatagram(answer, lastSender, lastSenderPort);
    QTRY_VERIFY(c->hasPendingDatagrams());
    QByteArray expected = answer;
    dns::setMessageId(expected.data(), 0x7777);
    QCOMPARE(c->receiveDatagram().data(), expected);
}

void TestDNSSnifferUDP::bindsOnceThePortIsFree()
{
    delete sniffer;
    auto *squatter = new QUdpSocket(this);
    QVERIFY(squatter->bind(serviceAddress, 53));
    // Built while the port is taken, so its first attempt to bind fails; only then is the port
    // released.
    sniffer = new DNSSnifferUDP(this);
    delete squatter;

    QUdpSocket *c = client();
    // Every check of the condition sends the query again, because those sent before the forwarder
    // has bound are lost. The 15 s limit leaves room for one 10 s retry.
    const QByteArray q = query(3, "www.example.test");
    // The forwarder retries every 10 s.
    QTRY_VERIFY_WITH_TIMEOUT((c->writeDatagram(q, serviceAddress, 53), resolver->hasPendingDatagrams()), 15000);
}

FORWARDER_TEST_MAIN(TestDNSSnifferUDP)
#include "tst_dnssnifferudp.moc"
