/*
 * Tests a file object that reports changes made by others but not its own writes. One test goes
 * through the object itself, writing, altering the file from outside and waiting for the changed
 * signal. The others cover the parts beneath it: turning raw bytes into text without losing lines,
 * and comparing two lstat results to tell whether a file is still the one that was written. The
 * signal arrives through the event loop, so that test has to wait rather than check at once.
 */
#include "watchedfile.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>

class TestWatchedFile : public QObject
{
    Q_OBJECT

private slots:
    void ownWritesAreNoChangeOthersAre_data();
    void ownWritesAreNoChangeOthersAre();
    void readKeepsEveryLine_data();
    void readKeepsEveryLine();
    // What tells a change made between the own rename and the watch's return.
    void sameFileSeesEveryOtherHand_data();
    void sameFileSeesEveryOtherHand();
};

void TestWatchedFile::ownWritesAreNoChangeOthersAre_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("replaced by rename") << "rename";
    QTest::newRow("edited in place") << "in place";
    QTest::newRow("removed") << "remove";
}

void TestWatchedFile::ownWritesAreNoChangeOthersAre()
{
    QFETCH(QString, how);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    WatchedFile file(path); // not there yet: watched from the first write on
    QSignalSpy changed(&file, &WatchedFile::changed);

    // Twice: the watch follows the path to each new file.
    for (int round = 0; round < 2; ++round) {
        QString error;
        QVERIFY2(file.write("mine\n", {}, &error), qPrintable(error));
        QString text;
        QVERIFY(file.read(&text));
        QCOMPARE(text, QStringLiteral("mine\n"));

        if (how == "rename") {
            // Written beside the target and renamed over it, so the path leads to a new file while
            // the watched one is gone.
            QFile other(path + QStringLiteral(".new"));
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("theirs\n");
            other.close();
            QCOMPARE(std::rename(QFile::encodeName(other.fileName()).constData(), QFile::encodeName(path).constData()),
                     0);
        } else if (how == "in place") {
            // The path keeps its file here and only the content grows; leaving the branch closes
            // and flushes it before the wait.
            QFile other(path);
            QVERIFY(other.open(QIODevice::Append));
            other.write("theirs\n");
        } else {
            QVERIFY(QFile::remove(path));
            QVERIFY(!file.read(&text));
        }
        // One outside change may be reported more than once, so the test asks for at least one
        // signal and then clears the count for the next round.
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 20000);
        changed.clear();
    }
    // The own writes came back as none: the last one is followed by silence.
    QString error;
    QVERIFY(file.write("mine\n", {}, &error));
    // Keeps the event loop running, so that a late signal caused by the own write would still be
    // counted.
    QTest::qWait(300);
    QCOMPARE(changed.count(), 0);
}

void TestWatchedFile::readKeepsEveryLine_data()
{
    // Content with a NUL inside needs its length given, or the text would end there: 4 bytes up to
    // the first line feed plus 19 for the rule make 23.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    QTest::newRow("UTF-8") << QByteArray("# r\xc3\xa9seau\nsearch lan\n")
                           << QStringLiteral("# r\u00e9seau\nsearch lan\n");
    // A NUL byte once ended the text: the rewrite of /etc/sudoers dropped every rule after it.
    QTest::newRow("NUL byte") << QByteArray("a\0b\nroot ALL=(ALL) ALL\n", 23)
                              << QString::fromUtf16(u"a\0b\nroot ALL=(ALL) ALL\n", 23);
    // 0xff never occurs in UTF-8, and 0xc3 starts a two-byte sequence that the line feed does not
    // complete. Each becomes one replacement character, and the line feed survives.
    QTest::newRow("malformed UTF-8") << QByteArray("\xff\xc3\nkept\n") << QStringLiteral("\ufffd\ufffd\nkept\n");
}

void TestWatchedFile::readKeepsEveryLine()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    QFile raw(path);
    QVERIFY(raw.open(QIODevice::WriteOnly));
    raw.write(content);
    raw.close();
    QString text;
    QVERIFY(WatchedFile(path).read(&text));
    QCOMPARE(text, expected);
    // The conversion alone must agree with what read() returned for the same bytes.
    QCOMPARE(watchedfile::textOf(content), expected);
}

void TestWatchedFile::sameFileSeesEveryOtherHand_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("same");
    // This value matches no branch in the test, so nothing touches the file after its rename.
    QTest::newRow("renamed into place, untouched") << "own rename" << true;
    QTest::newRow("replaced by rename") << "rename" << false;
    QTest::newRow("edited in place") << "in place" << false;
    QTest::newRow("removed") << "remove" << false;
}

void TestWatchedFile::sameFileSeesEveryOtherHand()
{
    QFETCH(QString, how);
    QFETCH(bool, same);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    const QString candidate = path + QStringLiteral(".candidate");
    QVERIFY(atomicfile::replace(candidate, "mine\n"));
    // Taken before the rename, so it describes the file as written; the rename carries the same
    // inode to the final path, and the comparison must still see one file.
    struct stat before = {};
    QCOMPARE(::lstat(QFile::encodeName(candidate).constData(), &before), 0);
    QCOMPARE(std::rename(QFile::encodeName(candidate).constData(), QFile::encodeName(path).constData()), 0);

    if (how == "rename") {
        QVERIFY(atomicfile::replace(path, "theirs\n"));
    } else if (how == "in place") {
        QFile other(path);
        QVERIFY(other.open(QIODevice::Append));
        // The inode stays the same, but the size goes from 5 to 12 bytes.
        other.write("theirs\n");
    } else if (how == "remove") {
        QVERIFY(QFile::remove(path));
    }
    // For a removed file the status stays all zero, which must not count as the same as a real
    // file's.
    struct stat after = {};
    if (::lstat(QFile::encodeName(path).constData(), &after) != 0)
        after = {};
    QCOMPARE(watchedfile::sameFile(before, after), same);
}

QTEST_GUILESS_MAIN(TestWatchedFile)
#include "tst_watchedfile.moc"
