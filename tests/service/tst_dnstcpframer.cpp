/*
 * Checks how a TCP byte stream is cut into DNS messages, each preceded by a two-byte length. The
 * table gives the stream in pieces as reads might deliver it; the test appends each piece to one
 * buffer, runs dnstcp::takeMessages() on it and compares the messages handed over, the result and
 * the bytes left behind. A second test checks that the buffer's memory stays in place from read to
 * read.
 */
#include "dnsfixtures.h"
#include "dnstcpframer.h"

#include <QtTest>

using namespace fixtures;

namespace {
QByteArray framed(const QByteArray &message)
{
    return u16(message.size()) + message;
}

// A message of the largest size: a header and a body of filler, which the framer does not read.
QByteArray largest()
{
    QByteArray message = query(0x7777, "www.example.test");
    // 65535 is the most a two-byte length can state; framed, the message takes 65537 bytes.
    message.append(QByteArray(65535 - message.size(), 'z'));
    return message;
}
} // namespace

class TestDnsTcpFramer : public QObject
{
    Q_OBJECT

private slots:
    void streamIsCutIntoMessages_data();
    void streamIsCutIntoMessages();
    void streamKeepsItsBuffer();
};

void TestDnsTcpFramer::streamIsCutIntoMessages_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QList<QByteArray>>("messages");
    // What takeMessages() returned last: false once a length cannot be that of a message.
    QTest::addColumn<bool>("inStep");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("accepted"); // how many messages the taker takes before it declines; -1: all

    const QByteArray a = query(1, "www.example.test");
    const QByteArray b = query(2, "mail.example.test", 28, {optRecord()});
    const QByteArray fa = framed(a);
    const QByteArray fb = framed(b);
    const QByteArray big = largest();
    const QByteArray fbig = framed(big);

    QTest::newRow("one message in one read") << QList<QByteArray>{fa} << QList<QByteArray>{a} << true << 0 << -1;
    QTest::newRow("length split across reads")
        << QList<QByteArray>{fa.left(1), fa.mid(1)} << QList<QByteArray>{a} << true << 0 << -1;
    // Reads of 9, 5 and 22 bytes: the first ends inside the 12-byte header, the second right after
    // it.
    QTest::newRow("message split in its body")
        << QList<QByteArray>{fa.left(9), fa.mid(9, 5), fa.mid(14)} << QList<QByteArray>{a} << true << 0 << -1;
    // The length stays in the stream until its message is complete, hence 2 bytes left.
    QTest::newRow("length alone waits") << QList<QByteArray>{fa.left(2)} << QList<QByteArray>{} << true << 2 << -1;
    QTest::newRow("two messages in one read")
        << QList<QByteArray>{fa + fb} << QList<QByteArray>{a, b} << true << 0 << -1;
    QTest::newRow("one and a half, then the rest")
        << QList<QByteArray>{fa + fb.left(7), fb.mid(7)} << QList<QByteArray>{a, b} << true << 0 << -1;
    QTest::newRow("pipelined with a byte of the third")
        << QList<QByteArray>{fa + fb + fa.left(1)} << QList<QByteArray>{a, b} << true << 1 << -1;
    QTest::newRow("zero length") << QList<QByteArray>{u16(0)} << QList<QByteArray>{} << false << 0 << -1;
    // 11 bytes is one short of a DNS header; the next row shows that 12 is enough.
    QTest::newRow("length shorter than a header")
        << QList<QByteArray>{u16(11) + QByteArray(11, 'x')} << QList<QByteArray>{} << false << 0 << -1;
    QTest::newRow("header-sized message")
        << QList<QByteArray>{framed(a.left(12))} << QList<QByteArray>{a.left(12)} << true << 0 << -1;
    // After a bad length nothing behind it can be located, so the good message in fb is dropped
    // too and the stream ends up empty.
    QTest::newRow("good message kept before a bad length")
        << QList<QByteArray>{fa + u16(3) + "abc" + fb} << QList<QByteArray>{a} << false << 0 << -1;
    QTest::newRow("largest message in pieces")
        << QList<QByteArray>{fbig.left(1000), fbig.mid(1000, 40000), fbig.mid(41000)} << QList<QByteArray>{big} << true
        << 0 << -1;
    QTest::newRow("largest message then another")
        << QList<QByteArray>{fbig + fa} << QList<QByteArray>{big, a} << true << 0 << -1;
    // A connection at its limit: the message declined and those behind it wait in the stream.
    QTest::newRow("declined message stays with the rest")
        << QList<QByteArray>{fa + fb + fa} << QList<QByteArray>{a} << true << fb.size() + fa.size() << 1;
    QTest::newRow("nothing taken") << QList<QByteArray>{fa + fb} << QList<QByteArray>{} << true << fa.size() + fb.size()
                                   << 0;
}

void TestDnsTcpFramer::streamIsCutIntoMessages()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QList<QByteArray>, messages);
    QFETCH(bool, inStep);
    QFETCH(int, left);
    QFETCH(int, accepted);

    QByteArray stream;
    QList<QByteArray> out;
    bool ok = true;
    for (const QByteArray &read : reads) {
        stream.append(read);
        ok = dnstcp::takeMessages(stream, [&out, accepted](const char *message, int length) {
            // With accepted at 1 the first message is taken and the second declined; declining is
            // not an error, so the result stays true.
            if (accepted >= 0 && out.size() >= accepted)
                return false;
            out.append(QByteArray(message, length));
            return true;
        });
        if (!ok)
            break;
    }
    QCOMPARE(ok, inStep);
    QCOMPARE(out, messages);
    QCOMPARE(stream.size(), left);
}

// The forwarder reads into the same buffer again and again: taking every message must not give it back.
void TestDnsTcpFramer::streamKeepsItsBuffer()
{
    QByteArray stream;
    stream.reserve(4096);
    const char *buffer = stream.constData();
    for (int i = 0; i < 3; ++i) {
        stream.append(framed(query(quint16(i), "www.example.test")));
        int taken = 0;
        QVERIFY(dnstcp::takeMessages(stream, [&taken](const char *, int) { return ++taken > 0; }));
        QCOMPARE(taken, 1);
        QVERIFY(stream.isEmpty());
        // The same address after each round shows that the reserved block was neither freed nor
        // replaced.
        QCOMPARE(stream.constData(), buffer);
    }
}

QTEST_GUILESS_MAIN(TestDnsTcpFramer)
#include "tst_dnstcpframer.moc"
