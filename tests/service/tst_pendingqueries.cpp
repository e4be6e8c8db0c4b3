/*
 * Checks the table that leads DNS replies back to the clients that asked. insert() files a query
 * under an upstream ID, and take() gives back the client and its own ID when a reply brings that
 * upstream ID and the same question. Entries that get no reply leave by age, to make room in a
 * full table, or with their client, and a drop handler hears of some of these losses. Time is a
 * plain number handed to the calls, so the tests move the clock by hand instead of waiting.
 */
#include "dnsfixtures.h"
#include "pendingqueries.h"

#include <QtTest>

using namespace fixtures;

namespace {
// The result of parsing is not checked, so this is meant for well-formed queries such as the
// fixtures build.
dns::Question questionOf(const QByteArray &message)
{
    dns::Question question;
    dns::parseQuestion(message.constData(), message.size(), &question);
    return question;
}
} // namespace

// Each test builds its own table, so no entries pass from one test to the next.
class TestPendingQueries : public QObject
{
    Q_OBJECT

private slots:
    void twoClientsWithOneIdAreBothAnswered();
    void expiredEntryNoLongerCatchesAReply();
    void replyWithAnotherQuestionIsRejected();
    void duplicateReplyIsDropped();
    void fullTableMakesRoomFromTheOldest();
    void removeClientDropsOnlyItsEntries();
    void dropHandlerHearsOfEveryQueryLostWithoutItsReply();
    void transferEntryLastsUntilItsClosingSoa();
};

void TestPendingQueries::twoClientsWithOneIdAreBothAnswered()
{
    PendingQueries table;
    const QByteArray first = query(0x4242, "www.example.test");
    const QByteArray second = query(0x4242, "mail.example.test");
    const quint16 up1 = table.insert(1001, 0x4242, questionOf(first), 0);
    const quint16 up2 = table.insert(1002, 0x4242, questionOf(second), 0);
    // Both clients chose 0x4242. Were that ID used upstream as well, the two replies could not be
    // told apart by ID.
    QVERIFY(up1 != up2);
    QCOMPARE(table.size(), 2);

    // Answers may come in any order; each reaches its own client with the client's own ID.
    PendingQueries::Entry entry;
    const QByteArray reply2 = reply(second, up2);
    QVERIFY(table.take(up2, reply2.constData(), reply2.size(), 1, &entry));
    QCOMPARE(entry.client, quint64(1002));
    QCOMPARE(entry.clientId, quint16(0x4242));
    const QByteArray reply1 = reply(first, up1);
    QVERIFY(table.take(up1, reply1.constData(), reply1.size(), 1, &entry));
    QCOMPARE(entry.client, quint64(1001));
    QCOMPARE(table.size(), 0);
}

void TestPendingQueries::expiredEntryNoLongerCatchesAReply()
{
    // Entries live for 10000 units of the time that insert() and take() are given.
    PendingQueries table(10000);
    const QByteArray q = query(1, "www.example.test");
    const quint16 up = table.insert(1, 1, questionOf(q), 0);
    const QByteArray r = reply(q, up);
    PendingQueries::Entry entry;
    // The limit itself counts as expired: inserted at 0 with a lifetime of 10000, the entry is
    // refused at exactly 10000. The failed take() also removes it, as the size shows.
    QVERIFY(!table.take(up, r.constData(), r.size(), 10000, &entry));
    QCOMPARE(table.size(), 0);

    // Expired entries also leave when later queries arrive, so an unanswered flood cannot pile up.
    table.insert(2, 1, questionOf(q), 0);
    // By 20000 the entry inserted at 0 is past its lifetime, so this insert clears it and one
    // entry remains instead of two.
    table.insert(3, 1, questionOf(q), 20000);
    QCOMPARE(table.size(), 1);
}

void TestPendingQueries::replyWithAnotherQuestionIsRejected()
{
    PendingQueries table;
    const QByteArray q = query(5, "www.example.test");
    const quint16 up = table.insert(1, 5, questionOf(q), 0);
    // The upstream ID is right and only the question differs, so the ID alone must not be enough
    // to match.
    const QByteArray forged = reply(query(5, "evil.example.test"), up);
    PendingQueries::Entry entry;
    // The refusal must leave the entry in place. If it were removed here, one wrong packet would
    // cost the client its genuine reply.
    QVERIFY(!table.take(up, forged.constData(), forged.size(), 1, &entry));
    // The genuine reply still finds its query.
    const QByteArray genuine = reply(q, up);
    QVERIFY(table.take(up, genuine.constData(), genuine.size(), 1, &entry));
}

void TestPendingQueries::duplicateReplyIsDropped()
{
    PendingQueries table;
    const QByteArray q = query(5, "www.example.test");
    const quint16 up = table.insert(1, 5, questionOf(q), 0);
    const QByteArray r = reply(q, up);
    PendingQueries::Entry entry;
    QVERIFY(table.take(up, r.constData(), r.size(), 1, &entry));
    // The first take() removed the entry, so the same bytes find nothing the second time.
    QVERIFY(!table.take(up, r.constData(), r.size(), 1, &entry));
}

void TestPendingQueries::fullTableMakesRoomFromTheOldest()
{
    // The second argument is the most entries the table holds.
    PendingQueries table(10000, 100);
    const QByteArray q = query(5, "www.example.test");
    QList<quint16> ids;
    // Clients 0 to 149 are inserted at times 0 to 149. With room for 100, the first 50 are pushed
    // out and clients 50 to 149 stay.
    for (int i = 0; i < 150; ++i)
        ids.append(table.insert(quint64(i), 5, questionOf(q), i));
    QCOMPARE(table.size(), 100);
    PendingQueries::Entry entry;
    const QByteArray oldest = reply(q, ids.first());
    // At time 200 nothing has reached the lifetime of 10000, so the first entry is missing because
    // it was displaced, not because it expired.
    QVERIFY(!table.take(ids.first(), oldest.constData(), oldest.size(), 200, &entry));
    const QByteArray newest = reply(q, ids.last());
    QVERIFY(table.take(ids.last(), newest.constData(), newest.size(), 200, &entry));
    QCOMPARE(entry.client, quint64(149));
}

void TestPendingQueries::removeClientDropsOnlyItsEntries()
{
    PendingQueries table;
    const QByteArray q = query(5, "www.example.test");
    table.insert(7, 1, questionOf(q), 0);
    const quint16 kept = table.insert(8, 2, questionOf(q), 0);
    table.insert(7, 3, questionOf(q), 0);
    // Client 7 has an entry on either side of client 8's, so the removal has to pass over the one
    // that stays.
    table.removeClient(7);
    QCOMPARE(table.size(), 1);
    PendingQueries::Entry entry;
    const QByteArray r = reply(q, kept);
    QVERIFY(table.take(kept, r.constData(), r.size(), 1, &entry));
    QCOMPARE(entry.client, quint64(8));
}

// The TCP forwarder counts each connection's unanswered queries by these calls: one missed and a connection
// waits for an answer that never comes, one too many and it may pile up queries without bound.
void TestPendingQueries::dropHandlerHearsOfEveryQueryLostWithoutItsReply()
{
    // A lifetime of 1000 and room for three entries, so that both limits are reached within a few
    // calls.
    PendingQueries table(1000, 3);
    QList<quint64> dropped;
    table.setDropHandler([&dropped](const PendingQueries::Entry &entry) { dropped.append(entry.client); });
    const QByteArray q = query(5, "www.example.test");
    const quint16 answered = table.insert(1, 5, questionOf(q), 0);
    const quint16 held = table.insert(2, 5, questionOf(q), 0);
    table.insert(3, 5, questionOf(q), 0);
    table.insert(4, 5, questionOf(q), 10); // the table is full: the oldest goes
    QCOMPARE(dropped, QList<quint64>{1});

    PendingQueries::Entry entry;
    const QByteArray r = reply(q, answered);
    QVERIFY(!table.take(answered, r.constData(), r.size(), 20, &entry)); // gone already: no second call
    // remove() hands the entry to the caller and removeClient() acts on the caller's own wish, so
    // neither calls the handler. The list still holds just client 1 afterwards.
    QVERIFY(table.remove(held, &entry));
    QCOMPARE(entry.client, quint64(2));
    QVERIFY(!table.remove(held, &entry));
    table.removeClient(3);
    QCOMPARE(dropped, QList<quint64>{1});

    const quint16 late = table.insert(5, 5, questionOf(q), 500);
    const QByteArray lateReply = reply(q, late);
    // Inserted at 500, the entry is exactly 1000 old at 1500. This take() drops client 5 alone:
    // client 4, inserted at 10, is older still but is reported later, by expire().
    QVERIFY(!table.take(late, lateReply.constData(), lateReply.size(), 1500, &entry)); // expired on arrival
    // Client 4 was inserted at 10, so 1010 is the first moment at which it counts as expired.
    table.expire(1010); // and the one of client 4 by time
    QCOMPARE(dropped, (QList<quint64>{1, 5, 4}));
    QCOMPARE(table.size(), 0);
}

void TestPendingQueries::transferEntryLastsUntilItsClosingSoa()
{
    PendingQueries table(1000);
    QList<quint64> dropped;
    table.setDropHandler([&dropped](const PendingQueries::Entry &entry) { dropped.append(entry.client); });
    const QString zone = QStringLiteral("xfr.test");
    // Type 252 is AXFR, a full zone transfer. Its answer may span several messages and runs from
    // an opening SOA record to a closing one.
    const QByteArray axfr = query(0x1111, zone, 252);
    const auto insertTransfer = [&](quint64 client, qint64 now) {
        const dns::Question question = questionOf(axfr);
        // The transfer details taken from the query let the entry outlive its first reply; a plain
        // query is inserted without them.
        return table.insert(client, 0x1111, question, now, dns::transferOf(axfr.constData(), axfr.size(), question));
    };
    const quint16 up = insertTransfer(9, 0);
    const quint16 silent = insertTransfer(11, 0);
    const QByteArray plainQuery = query(5, "www.example.test");
    table.insert(10, 5, questionOf(plainQuery), 0);

    PendingQueries::Entry entry;
    // Set by take(): true while further messages of the same transfer are expected, false once the
    // entry is finished.
    bool more = false;
    const auto take = [&](quint16 id, const QByteArray &message, qint64 now) {
        return table.take(id, message.constData(), message.size(), now, &entry, &more);
    };
    // The first message must carry the question; later ones may leave it out.
    const QByteArray headless = transferMessage(axfr, silent, {aRecord("h.xfr.test", 1)}, false);
    // The refused message leaves the entry as it was, without a new lifetime: client 11 is still
    // among those that expire at 1000.
    QVERIFY(!take(silent, headless, 1));
    // Taken at 900, so the transfer now lasts until 1900 instead of 1000.
    QVERIFY(take(up, transferMessage(axfr, up, {soaRecord(zone, 7), aRecord("a.xfr.test", 1)}), 900));
    QVERIFY(more);
    QCOMPARE(entry.client, quint64(9));
    QCOMPARE(entry.clientId, quint16(0x1111));

    // Each message gives the transfer its lifetime anew; the others expire as they would.
    table.expire(1000);
    // Clients 11 and 10 were both inserted at 0 and reach their limit at 1000. Client 9 stays
    // because its message at 900 renewed it.
    QCOMPARE(dropped, (QList<quint64>{11, 10}));
    QVERIFY(take(up, transferMessage(axfr, up, {aRecord("b.xfr.test", 2)}, false), 1800));
    QVERIFY(more);
    // The message at 1800 moved the limit to 2800, so 2700 is in time. The second SOA record
    // closes the transfer and removes the entry.
    QVERIFY(take(up, transferMessage(axfr, up, {aRecord("c.xfr.test", 3), soaRecord(zone, 7)}, false), 2700));
    QVERIFY(!more);
    QCOMPARE(entry.clientId, quint16(0x1111));
    QCOMPARE(table.size(), 0);
    // Even a well-formed opening message finds no entry once the transfer is closed.
    QVERIFY(!take(up, transferMessage(axfr, up, {soaRecord(zone, 7)}), 2700));

    // A transfer that goes silent expires like any query.
    const quint16 stalled = insertTransfer(12, 3000);
    QVERIFY(take(stalled, transferMessage(axfr, stalled, {soaRecord(zone, 7)}), 3500));
    // The message at 3500 renewed the entry inserted at 3000, so it runs out at 4500 and not at
    // 4000.
    table.expire(4500);
    QCOMPARE(dropped, (QList<quint64>{11, 10, 12}));
}

QTEST_GUILESS_MAIN(TestPendingQueries)
#include "tst_pendingqueries.moc"
