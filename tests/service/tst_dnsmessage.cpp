#include "dnsfixtures.h"
#include "dnsmessage.h"

#include <QtTest>

using namespace fixtures;

class TestDnsMessage : public QObject
{
    Q_OBJECT

private slots:
    void tagging_data();
    void tagging();
    void taggingRefusesWhatCannotCarryTheRecord_data();
    void taggingRefusesWhatCannotCarryTheRecord();
    void question_data();
    void question();
    void replyMatching_data();
    void replyMatching();
};

void TestDnsMessage::tagging_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<quint32>("token");
    QTest::addColumn<int>("arcountAfter");

    QTest::newRow("no additional records") << query(0x1234, "www.example.test") << 7u << 1;
    QTest::newRow("behind an OPT record") << query(0x1234, "www.example.test", 1, {optRecord()}) << 7u << 2;
    QByteArray ten = query(1, "a.test");
    ten[11] = 10;
    QTest::newRow("ARCOUNT 10") << ten << 42u << 11;
    QTest::newRow("ARCOUNT crosses a byte") << [] {
        QByteArray q = query(1, "a.test");
        q[11] = char(0xff);
        return q;
    }() << 1u << 256;
    QTest::newRow("token 0 before registration") << query(9, "x.test") << 0u << 1;
    QTest::newRow("largest token") << query(9, "x.test") << 4294967295u << 1;
}

void TestDnsMessage::tagging()
{
    QFETCH(QByteArray, query);
    QFETCH(quint32, token);
    QFETCH(int, arcountAfter);

    QByteArray message = query;
    QVERIFY(dns::tagQuery(message, token));

    QCOMPARE(message.size(), query.size() + 15);
    QCOMPARE(dns::readU16(message.constData() + 10), quint16(arcountAfter));
    // Every byte the client sent stays, but for ARCOUNT.
    QCOMPARE(message.left(10), query.left(10));
    QCOMPARE(message.mid(12, query.size() - 12), query.mid(12));
    const QByteArray tokenBytes = u16(int(token >> 16)) + u16(int(token & 0xffff));
    QCOMPARE(message.right(15).toHex(), (QByteArray::fromHex("00ffed0001000000000004") + tokenBytes).toHex());

    // The forwarder tags in its own receive buffer: the same bytes, and only where the record fits.
    QByteArray buffer = query + QByteArray(15, 'x');
    QCOMPARE(dns::tagQuery(buffer.data(), query.size(), buffer.size() - 1, token), -1);
    QCOMPARE(buffer.left(query.size()), query);
    QCOMPARE(dns::tagQuery(buffer.data(), query.size(), buffer.size(), token), query.size() + 15);
    QCOMPARE(buffer, message);
}

void TestDnsMessage::taggingRefusesWhatCannotCarryTheRecord_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray(1, 'x');
    QTest::newRow("eleven bytes") << QByteArray(11, '\0');
    QTest::newRow("ARCOUNT at its maximum") << [] {
        QByteArray q = query(1, "a.test");
        q[10] = q[11] = char(0xff);
        return q;
    }();
}

void TestDnsMessage::taggingRefusesWhatCannotCarryTheRecord()
{
    QFETCH(QByteArray, message);
    QByteArray copy = message;
    QVERIFY(!dns::tagQuery(copy, 5));
    QCOMPARE(copy, message);
    QByteArray buffer = message + QByteArray(15, '\0');
    QCOMPARE(dns::tagQuery(buffer.data(), message.size(), buffer.size(), 5), -1);
    QCOMPARE(buffer.left(message.size()), message);
}

void TestDnsMessage::question_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<int>("length");

    QTest::newRow("one question") << query(1, "www.example.test") << true << 18 + 4;
    QTest::newRow("root name") << query(1, "") << true << 1 + 4;
    QTest::newRow("no question") << [] {
        QByteArray q = query(1, "a.test");
        q[5] = 0;
        return q.left(12);
    }() << true << 0;
    QTest::newRow("compressed name") << (query(1, "a.test").left(12) + QByteArray::fromHex("c00c00010001")) << true
                                     << 6;
    QTest::newRow("truncated name") << query(1, "www.example.test").left(20) << false << 0;
    QTest::newRow("type and class missing") << query(1, "a.test").chopped(2) << false << 0;
    QTest::newRow("reserved label bits") << (query(1, "a.test").left(12) + QByteArray::fromHex("4100000001")) << false
                                         << 0;
    QTest::newRow("short header") << QByteArray(5, '\0') << false << 0;
}

void TestDnsMessage::question()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, parses);
    QFETCH(int, length);

    dns::Question question;
    QCOMPARE(dns::parseQuestion(message.constData(), message.size(), &question), parses);
    if (parses)
        QCOMPARE(int(question.length), length);
}

void TestDnsMessage::replyMatching_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("matches");

    const QByteArray asked = query(7, "www.example.test");
    QTest::newRow("same question") << asked << reply(asked, 7) << true;
    QTest::newRow("another name") << asked << reply(query(7, "mail.example.test"), 7) << false;
    QTest::newRow("another type") << asked << reply(query(7, "www.example.test", 28), 7) << false;
    QTest::newRow("another letter case") << asked << reply(query(7, "WWW.example.test"), 7) << false;
    QByteArray formerr = asked.left(12);
    formerr[3] = char(0x81);
    formerr[5] = 0;
    QTest::newRow("error without question") << asked << formerr << true;
    QByteArray empty = formerr;
    empty[3] = char(0x80);
    QTest::newRow("success without question") << asked << empty << false;
    QTest::newRow("truncated reply") << asked << reply(asked, 7).left(15) << false;
}

void TestDnsMessage::replyMatching()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);
    QFETCH(bool, matches);

    dns::Question question;
    QVERIFY(dns::parseQuestion(query.constData(), query.size(), &question));
    QCOMPARE(dns::replyMatches(question, reply.constData(), reply.size()), matches);
}

QTEST_GUILESS_MAIN(TestDnsMessage)
#include "tst_dnsmessage.moc"
