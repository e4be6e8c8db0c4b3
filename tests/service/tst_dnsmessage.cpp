/*
 * Tests the functions that append a token record to a DNS query, parse its question section, match
 * a reply to it and find the message that ends a zone transfer. Each _data method fills a table of
 * wire messages from the fixtures, patched by hand where a row needs an unusual one, and QTest
 * runs the method of the same name once for each row. Rows share no state; only the transfer test
 * carries state from call to call, within one row.
 */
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
    void transferEnds_data();
    void transferEnds();
};

void TestDnsMessage::tagging_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<quint32>("token");
    QTest::addColumn<int>("arcountAfter");

    QTest::newRow("no additional records") << query(0x1234, "www.example.test") << 7u << 1;
    QTest::newRow("behind an OPT record") << query(0x1234, "www.example.test", 1, {optRecord()}) << 7u << 2;
    QByteArray ten = query(1, "a.test");
    // Bytes 10 and 11 of the header are ARCOUNT, high byte first. It claims ten records though
    // none follow, and 11 is still expected: the count is raised, not checked against the records.
    ten[11] = 10;
    QTest::newRow("ARCOUNT 10") << ten << 42u << 11;
    QTest::newRow("ARCOUNT crosses a byte") << [] {
        QByteArray q = query(1, "a.test");
        // 0x00ff + 1 = 0x0100, so the carry has to reach byte 10; raising byte 11 alone would give
        // 0.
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

    // The record takes 15 bytes: root name 1, type 2, class 2, TTL 4, data length 2 and the token
    // 4.
    QCOMPARE(message.size(), query.size() + 15);
    QCOMPARE(dns::readU16(message.constData() + 10), quint16(arcountAfter));
    // Every byte the client sent stays, but for ARCOUNT.
    QCOMPARE(message.left(10), query.left(10));
    // Starts at 12 to skip ARCOUNT in bytes 10 and 11, the only part of the query that may change.
    QCOMPARE(message.mid(12, query.size() - 12), query.mid(12));
    // The token goes out in network order, high half first: 42 becomes 00 00 00 2a.
    const QByteArray tokenBytes = u16(int(token >> 16)) + u16(int(token & 0xffff));
    QCOMPARE(message.right(15).toHex(), (QByteArray::fromHex("00ffed0001000000000004") + tokenBytes).toHex());

    // The forwarder tags in its own receive buffer: the same bytes, and only where the record fits.
    QByteArray buffer = query + QByteArray(15, 'x');
    // With room for 14 bytes instead of 15 the call must return -1 and leave the query as it was,
    // since the caller still holds it in this buffer.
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
    // The DNS header is 12 bytes, so this is the longest message that still has no complete
    // ARCOUNT.
    QTest::newRow("eleven bytes") << QByteArray(11, '\0');
    QTest::newRow("ARCOUNT at its maximum") << [] {
        QByteArray q = query(1, "a.test");
        // ARCOUNT is 65535 here; one more would wrap to 0 and hide the added record.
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
    // The 15 spare bytes make sure that the refusal comes from the message itself and not from a
    // lack of room.
    QByteArray buffer = message + QByteArray(15, '\0');
    QCOMPARE(dns::tagQuery(buffer.data(), message.size(), buffer.size(), 5), -1);
    QCOMPARE(buffer.left(message.size()), message);
}

void TestDnsMessage::question_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<int>("length");

    // A name costs one byte for each label's length, its letters and a closing zero: 1+3 + 1+7 +
    // 1+4 + 1 = 18. Type and class add 4.
    QTest::newRow("one question") << query(1, "www.example.test") << true << 18 + 4;
    QTest::newRow("root name") << query(1, "") << true << 1 + 4;
    QTest::newRow("no question") << [] {
        QByteArray q = query(1, "a.test");
        // Byte 5 is the low byte of the question count. With a count of 0 a bare header parses,
        // and the question section has length 0.
        q[5] = 0;
        return q.left(12);
    }() << true << 0;
    // The pointer c00c refers to offset 12, which is its own position, so following it would never
    // end. It has to count as two bytes that close the name: 2 + 4 = 6.
    QTest::newRow("compressed name") << (query(1, "a.test").left(12) + QByteArray::fromHex("c00c00010001")) << true
                                     << 6;
    // 20 bytes leave 8 after the header: the label "www" and three of the seven letters that the
    // next length byte promises.
    QTest::newRow("truncated name") << query(1, "www.example.test").left(20) << false << 0;
    QTest::newRow("type and class missing") << query(1, "a.test").chopped(2) << false << 0;
    // The length byte 0x41 has 01 as its top two bits. Only 00 (a plain label) and 11 (a pointer)
    // have a meaning in RFC 1035, so this must not be read as a length of 65.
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
    // The length counts only after a successful parse; the 0 in the failing rows is a filler.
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
    // RFC 4343: ASCII letters of the name in any case, every other byte exactly.
    QTest::newRow("another letter case") << asked << reply(query(7, "WWW.example.TesT"), 7) << true;
    QTest::newRow("asked in capitals") << query(7, "WWW.Example.TEST") << reply(asked, 7) << true;
    // Encoded, this name takes 60 bytes, more than seven eight-byte words, so the changed letters
    // fall into several words and at different places within them.
    const QByteArray longName = query(7, "a-much-longer-label.crossing.eight-byte.words.example.test");
    QTest::newRow("letter case across words")
        << longName << reply(query(7, "A-Much-Longer-LABEL.crossing.EIGHT-byte.words.example.TEST"), 7) << true;
    QTest::newRow("a second question in another case") <<
        [] {
            QByteArray q = query(7, "a.test");
            // Two questions, with the second appended behind the first: ignoring letter case must
            // not stop at the first name.
            q[5] = 2;
            return q + encodeName("b.test") + u16(1) + u16(1);
        }() <<
        [] {
            QByteArray r = query(7, "A.test");
            // This reply is built by hand, so it sets the response bit itself: 0x81 is QR plus RD.
            r[2] = char(0x81);
            r[5] = 2;
            return r + encodeName("B.TEST") + u16(1) + u16(1);
        }() << true;
    // Bytes just outside 'A'..'Z' and their counterparts 0x20 above, and Latin-1 letters, are different names.
    QTest::newRow("@ and `") << query(7, "a@.test") << reply(query(7, "a`.test"), 7) << false;
    QTest::newRow("[ and {") << query(7, "a[.test") << reply(query(7, "a{.test"), 7) << false;
    QTest::newRow("Latin-1 capital") << query(7, QString::fromLatin1("\xc1.test"))
                                     << reply(query(7, QString::fromLatin1("\xe1.test")), 7) << false;
    // Type 65 and 97 differ in a byte that would be a letter in a name.
    QTest::newRow("type 65 and 97") << query(7, "a.test", 65) << reply(query(7, "a.test", 97), 7) << false;
    QTest::newRow("class 65 and 97") <<
        [] {
            QByteArray q = query(7, "a.test");
            q[q.size() - 1] = 'A';
            return q;
        }() <<
        [] {
            QByteArray r = reply(query(7, "a.test"), 7);
            // Low byte of the class: header 12, name 8 (1+1 + 1+4 + 1), type 2, then the class's
            // second byte, at offset 23. It is the same byte that the query above sets to 'A', and
            // 'A' and 'a' differ only by the letter case bit 0x20.
            r[12 + 8 + 3] = 'a';
            return r;
        }() << false;
    QByteArray formerr = asked.left(12);
    // The low four bits are the RCODE: 1 is a format error. A server that could not read the query
    // may be unable to repeat its question, so an error is accepted without one.
    formerr[3] = char(0x81);
    formerr[5] = 0;
    QTest::newRow("error without question") << asked << formerr << true;
    QByteArray empty = formerr;
    // RCODE 0 with no question must not match: nothing in such a reply ties it to what was asked.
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

void TestDnsMessage::transferEnds_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<int>("endsAt"); // the message that ends the transfer, -1 for none

    const QString zone = QStringLiteral("xfr.test");
    const auto soa = [&](quint32 serial) { return soaRecord(zone, serial); };
    const auto a = [&](int i) { return aRecord(QStringLiteral("h%1.xfr.test").arg(i), i); };
    const QByteArray axfr = query(1, zone, 252);
    const auto ax = [&](const QList<QByteArray> &records) { return transferMessage(axfr, 1, records); };

    QTest::newRow("AXFR in one message") << axfr << QByteArrayList{ax({soa(5), a(1), a(2), soa(5)})} << 0;
    QTest::newRow("AXFR in three messages")
        << axfr << QByteArrayList{ax({soa(5), a(1)}), ax({a(2)}), ax({a(3), soa(5)})} << 2;
    QTest::newRow("AXFR, one record a message") << axfr << QByteArrayList{ax({soa(5)}), ax({a(1)}), ax({soa(5)})} << 2;
    QTest::newRow("AXFR, later messages without the question")
        << axfr
        << QByteArrayList{ax({soa(5), a(1)}), transferMessage(axfr, 1, {a(2)}, false),
                          transferMessage(axfr, 1, {soa(5)}, false)}
        << 2;
    // The opening SOA alone does not end an AXFR; the second one does, even with no record between
    // them.
    QTest::newRow("AXFR of a zone of its SOA alone") << axfr << QByteArrayList{ax({soa(5)}), ax({soa(5)})} << 1;
    QTest::newRow("AXFR refused") << axfr << QByteArrayList{transferMessage(axfr, 1, {}, true, 5)} << 0;
    QTest::newRow("AXFR failing on its way")
        << axfr << QByteArrayList{ax({soa(5), a(1)}), transferMessage(axfr, 1, {}, true, 2)} << 1;
    // An AXFR answer has to open with the SOA. One that does not, like one with a record cut
    // short, is over at once, since its end can no longer be found.
    QTest::newRow("AXFR starting without its SOA") << axfr << QByteArrayList{ax({a(1), soa(5)})} << 0;
    QTest::newRow("AXFR with a record cut short")
        << axfr << QByteArrayList{ax({soa(5), a(1)}).chopped(1), ax({soa(5)})} << 0;
    QTest::newRow("AXFR still open") << axfr << QByteArrayList{ax({soa(5), a(1)}), ax({a(2)})} << -1;

    const auto ix = [&](const QByteArray &q, const QList<QByteArray> &records) {
        return transferMessage(q, 2, records);
    };
    const QByteArray from3 = ixfrQuery(2, zone, 3);
    // A lone SOA whose serial is not newer than the client's means there is nothing to send, so
    // the first message ends the transfer. The next row has the client ahead, at 4 against 3.
    QTest::newRow("IXFR from the current version") << from3 << QByteArrayList{ix(from3, {soa(3)})} << 0;
    QTest::newRow("IXFR from a newer version") << ixfrQuery(2, zone, 4) << QByteArrayList{ix(from3, {soa(3)})} << 0;
    const QByteArray from1 = ixfrQuery(2, zone, 1);
    // Opening SOA 3, then 1 to 2 (deletions behind SOA 1, additions behind SOA 2), then 2 to 3 in
    // the same way, then the closing SOA 3. Serial 3 appears three times and only the last one
    // ends the transfer.
    QTest::newRow("IXFR, two differences in one message")
        << from1 << QByteArrayList{ix(from1, {soa(3), soa(1), a(1), soa(2), a(2), soa(2), a(3), soa(3), a(4), soa(3)})}
        << 0;
    // The final version's SOA opens the last difference's additions before it closes the transfer.
    QTest::newRow("IXFR, one record a message")
        << from1 << QByteArrayList{ix(from1, {soa(3)}), ix(from1, {soa(1)}), ix(from1, {a(1)}),
                                   ix(from1, {soa(3)}), ix(from1, {a(2)}),   ix(from1, {soa(3)})}
        << 5;
    // The second SOA 3 opens additions that turn out to be empty, so the third is needed to close.
    QTest::newRow("IXFR condensed to one difference without additions")
        << from1 << QByteArrayList{ix(from1, {soa(3), soa(1), a(1)}), ix(from1, {soa(3)}), ix(from1, {soa(3)})} << 2;
    // The record after the opening SOA is no SOA, which marks a whole zone in AXFR form; there the
    // next SOA closes.
    QTest::newRow("IXFR answered with the whole zone")
        << from1 << QByteArrayList{ix(from1, {soa(3), a(1)}), ix(from1, {a(2), soa(3)})} << 1;
    // The second SOA carries 3 and not the client's 1, so it starts no difference but closes a
    // zone without other records.
    QTest::newRow("IXFR answered with a zone of its SOA alone")
        << from1 << QByteArrayList{ix(from1, {soa(3)}), ix(from1, {soa(3)})} << 1;
    // RFC 1982: version 3 follows 4294967295.
    const QByteArray fromWrap = ixfrQuery(2, zone, 4294967295u);
    // Modulo 2^32, 3 - 4294967295 = 4, so the server is ahead. A plain comparison would take the
    // client for up to date and end at the first message.
    QTest::newRow("IXFR across the serial's wrap")
        << fromWrap
        << QByteArrayList{ix(fromWrap, {soa(3), soa(4294967295u), a(1), soa(3)}), ix(fromWrap, {a(2), soa(3)})} << 1;
}

void TestDnsMessage::transferEnds()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArrayList, messages);
    QFETCH(int, endsAt);

    dns::Question question;
    QVERIFY(dns::parseQuestion(query.constData(), query.size(), &question));
    // For an IXFR the question is not enough: the serial the client holds stands in a record
    // behind it, so the whole query is passed.
    dns::Transfer transfer = dns::transferOf(query.constData(), query.size(), question);
    QVERIFY(transfer.kind != dns::Transfer::None);
    // The messages must be followed in order, because transfer keeps the position reached so far.
    // Once ended it has to stay ended: with endsAt 0 and two messages both calls return true, and
    // with -1 none does.
    for (int i = 0; i < messages.size(); ++i)
        QCOMPARE(dns::followTransfer(transfer, messages[i].constData(), messages[i].size()),
                 endsAt >= 0 && i >= endsAt);
}

QTEST_GUILESS_MAIN(TestDnsMessage)
#include "tst_dnsmessage.moc"
