/*
 * Pins down, table by table, what the desktoplaunch functions make of a launch id taken from
 * outside. Each _data method fills rows that Qt Test feeds one at a time to the method of the same
 * name, so a new case is usually just a new row. The functions are called directly with byte
 * arrays, and the test object keeps no state between rows. Rejected input has fixed results here:
 * false for an id, an empty array when neither candidate will do, and 0 for a time.
 */
#include "desktoplaunch.h"

#include <QtTest>

// The desktop's launch id: which texts count, the click's time in it, and the message that ends the launch.
class TestDesktopLaunch : public QObject
{
    Q_OBJECT

private slots:
    void acceptableIds_data();
    void acceptableIds();
    void theIdOfEitherName();
    void timestampOfTheClick_data();
    void timestampOfTheClick();
    void removeMessageQuotesWhereItMust_data();
    void removeMessageQuotesWhereItMust();
    void messageGoesInPiecesOf20BytesWithItsEnd_data();
    void messageGoesInPiecesOf20BytesWithItsEnd();
};

void TestDesktopLaunch::acceptableIds_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("acceptable");
    QTest::newRow("the shell's, with a Cyrillic name")
        << QByteArray("gnome-shell/Агент/153-4-booted_TIME11438741") << true;
    QTest::newRow("a token") << QByteArray("7a0c1b9e-3f2d-4c4e-9d5e-1f2a3b4c5d6e") << true;
    QTest::newRow("with a space") << QByteArray("a b_TIME1") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("a newline") << QByteArray("a\nb") << false;
    // The explicit length 3 keeps the zero byte inside the array; built from the bare literal it
    // would stop at "a", which is acceptable.
    QTest::newRow("a zero byte") << QByteArray("a\0b", 3) << false;
    QTest::newRow("DEL") << QByteArray("a\x7f") << false;
    QTest::newRow("not UTF-8") << QByteArray("a\xff") << false;
    // 0xd0 opens a two-byte UTF-8 sequence, and its second byte is absent.
    QTest::newRow("UTF-8 cut short") << QByteArray("\xd0") << false;
    QTest::newRow("at the bound") << QByteArray(desktoplaunch::maxIdLength, 'x') << true;
    QTest::newRow("beyond the bound") << QByteArray(desktoplaunch::maxIdLength + 1, 'x') << false;
}

void TestDesktopLaunch::acceptableIds()
{
    QFETCH(QByteArray, id);
    QFETCH(bool, acceptable);
    QCOMPARE(desktoplaunch::acceptable(id), acceptable);
}

void TestDesktopLaunch::theIdOfEitherName()
{
    // The first candidate wins whenever it is acceptable; the second is looked at only if the
    // first is empty or rejected.
    QCOMPARE(desktoplaunch::chosen("x_TIME5", "token"), QByteArray("x_TIME5"));
    QCOMPARE(desktoplaunch::chosen(QByteArray(), "token"), QByteArray("token"));
    QCOMPARE(desktoplaunch::chosen("bad\n", "token"), QByteArray("token"));
    QCOMPARE(desktoplaunch::chosen("bad\n", "also\tbad"), QByteArray());
}

void TestDesktopLaunch::timestampOfTheClick_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<quint32>("time");
    QTest::newRow("the shell's") << QByteArray("gnome-shell/Агент/153-4-booted_TIME11438741") << 11438741u;
    // The search runs from the end, since the text before the last mark may itself contain _TIME:
    // here 2 is the time, not 1.
    QTest::newRow("the last _TIME counts") << QByteArray("a_TIME1/b_TIME2") << 2u;
    QTest::newRow("none") << QByteArray("7a0c1b9e-3f2d") << 0u;
    QTest::newRow("no digits") << QByteArray("a_TIME") << 0u;
    QTest::newRow("not only digits") << QByteArray("a_TIME12x") << 0u;
    QTest::newRow("a sign") << QByteArray("a_TIME-5") << 0u;
    QTest::newRow("largest") << QByteArray("a_TIME4294967295") << 4294967295u;
    // One more than 4294967295, the largest quint32, gives 0 and does not wrap or clamp.
    QTest::newRow("beyond 32 bits") << QByteArray("a_TIME4294967296") << 0u;
}

void TestDesktopLaunch::timestampOfTheClick()
{
    QFETCH(QByteArray, id);
    QFETCH(quint32, time);
    QCOMPARE(desktoplaunch::timestamp(id), time);
}

void TestDesktopLaunch::removeMessageQuotesWhereItMust_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("plain") << QByteArray("shell/app/1-0-host_TIME5")
                           << QByteArray("remove: ID=shell/app/1-0-host_TIME5");
    QTest::newRow("a space") << QByteArray("my app_TIME5") << QByteArray("remove: ID=\"my app_TIME5\"");
    // Without the C++ escapes, the id a"b\c becomes "a\"b\\c" inside quotes: a backslash goes
    // before each quote and each backslash.
    QTest::newRow("a quote and a backslash") << QByteArray("a\"b\\c") << QByteArray("remove: ID=\"a\\\"b\\\\c\"");
}

void TestDesktopLaunch::removeMessageQuotesWhereItMust()
{
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, message);
    QCOMPARE(desktoplaunch::removeMessage(id), message);
}

void TestDesktopLaunch::messageGoesInPiecesOf20BytesWithItsEnd_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("pieces");
    QTest::newRow("shorter than a piece") << 5 << 1;
    QTest::newRow("19: its zero byte closes the piece") << 19 << 1;
    QTest::newRow("20: the zero byte needs a piece of its own") << 20 << 2;
    // 45 bytes and the zero byte make 46, so three pieces of 20 carry 60 bytes, the last 15 of
    // them zeros.
    QTest::newRow("45") << 45 << 3;
}

void TestDesktopLaunch::messageGoesInPiecesOf20BytesWithItsEnd()
{
    QFETCH(int, length);
    QFETCH(int, pieces);
    QByteArray message;
    // The letters repeat every 26 bytes, out of step with the 20-byte pieces, so swapped or
    // repeated pieces would show in the joined text.
    for (int i = 0; i < length; ++i)
        message.append(char('a' + i % 26));
    const QList<QByteArray> sent = desktoplaunch::messagePieces(message);
    QCOMPARE(sent.size(), pieces);
    QByteArray joined;
    for (const QByteArray &piece : sent) {
        QCOMPARE(piece.size(), 20);
        joined += piece;
    }
    // The receiver reads up to the first zero byte; the rest of the last piece is zeros.
    QCOMPARE(joined.left(length), message);
    QCOMPARE(joined.mid(length), QByteArray(joined.size() - length, '\0'));
}

QTEST_GUILESS_MAIN(TestDesktopLaunch)
#include "tst_desktoplaunch.moc"
