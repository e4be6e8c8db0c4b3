/*
 * Tests how log lines are formatted and how they reach one file per day in the log directory
 * beside the program. The pure formatting functions are compared with exact strings; the writing
 * tests go through writeToLog() and read the files back. All tests share the real log directory
 * and a replaceable clock, so init() removes the directory before each test and cleanup() puts the
 * clock back after it.
 */
#include "logline.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QtTest>

namespace {

// A test sets the time by assigning this value; fixedClock() hands it to the logger on each call.
QDateTime clockValue;
QDateTime fixedClock()
{
    return clockValue;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestLogLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lineFormat_data();
    void lineFormat();
    void fileNameAndBanners();
    void midnightStartsTheNextDaysFile();
    void linesOfSeveralThreadsStayWhole();
    void unwritableDirectoryLosesTheLineQuietly();
};

void TestLogLine::init()
{
    QDir(logline::directory()).removeRecursively();
}

void TestLogLine::cleanup()
{
    // Runs after a failed test too; otherwise later writes would still be dated by clockValue,
    // while the thread test looks for today's file.
    logline::setClock(nullptr);
}

void TestLogLine::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");
    // Must agree with the time built in lineFormat(), milliseconds included.
    const QString stamp = QStringLiteral("2025-01-31 14:03:07.512 | ");
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("DNSSNIFFERUDP") << "CREATE"
                           << stamp + "DBG | DNSSNIFFERUDP: CREATE\n";
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("CHECKERUID") << "i" << stamp + "INF | CHECKERUID: i\n";
    // Qt gives the name "default" to messages logged without a category, and it is printed like
    // any other.
    QTest::newRow("warning without a category of its own")
        << int(QtWarningMsg) << QByteArray("default") << "w" << stamp + "WRN | default: w\n";
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("X") << "c" << stamp + "CRT | X: c\n";
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("X") << "f" << stamp + "FTL | X: f\n";
    // The largest value the type can hold that names no type: one beyond its range would be undefined.
    QTest::newRow("other type") << 7 << QByteArray("X") << "o" << stamp + " | X: o\n";
    // A null QByteArray stands for a null category pointer: lineFormat() turns it into nullptr,
    // and the name is left blank.
    QTest::newRow("no category") << int(QtDebugMsg) << QByteArray() << "n" << stamp + "DBG | : n\n";
    QTest::newRow("line feed inside") << int(QtDebugMsg) << QByteArray("X") << "one\ntwo"
                                      << stamp + "DBG | X: one\ntwo\n";
    QTest::newRow("Cyrillic") << int(QtDebugMsg) << QByteArray("X") << "Лимит" << stamp + "DBG | X: Лимит\n";
}

void TestLogLine::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, message);
    QFETCH(QString, line);
    const QDateTime time(QDate(2025, 1, 31), QTime(14, 3, 7, 512));
    QCOMPARE(logline::format(time, QtMsgType(type), category.isNull() ? nullptr : category.constData(), message), line);
}

void TestLogLine::fileNameAndBanners()
{
    QCOMPARE(logline::fileName(QDate(2025, 1, 31)), QStringLiteral("log_2025-01-31"));
    // The first argument is the number of line feeds before the banner: 2 gives a blank line more
    // than 1 does.
    QCOMPARE(logline::banner(2, QTime(9, 5, 7, 12)), QStringLiteral("\n\n----- START APP 09:05:07.012 -----\n"));
    QCOMPARE(logline::banner(1, QTime(9, 5, 7, 12)), QStringLiteral("\n----- START APP 09:05:07.012 -----\n"));
    QCOMPARE(logline::directory(), QCoreApplication::applicationDirPath() + QStringLiteral("/log"));
}

void TestLogLine::midnightStartsTheNextDaysFile()
{
    logline::setClock(fixedClock);
    // The last millisecond of January; the next value is one millisecond later, and the line
    // written then must go to the February file.
    clockValue = QDateTime(QDate(2025, 1, 31), QTime(23, 59, 59, 999));
    writeToLog(QStringLiteral("before\n")); // the missing directory is created by the first line
    clockValue = QDateTime(QDate(2025, 2, 1), QTime(0, 0, 0, 0));
    writeToLog(QStringLiteral("after\n"));
    writeToLog(QStringLiteral("Лимит\n"));
    const QString dir = logline::directory() + QLatin1Char('/');
    QCOMPARE(readAll(dir + "log_2025-01-31"), QByteArray("before\n"));
    QCOMPARE(readAll(dir + "log_2025-02-01"), QStringLiteral("after\nЛимит\n").toUtf8());
}

void TestLogLine::linesOfSeveralThreadsStayWhole()
{
    constexpr int threads = 8;
    // 8 threads with 200 lines each make 1600 lines of over 300 characters, enough for unguarded
    // writes to mix.
    constexpr int lines = 200;
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers << QThread::create([t] {
            for (int i = 0; i < lines; ++i)
                writeToLog(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(300, QLatin1Char('x')) +
                           QLatin1Char('\n'));
        });
        workers.last()->start();
    }
    for (QThread *worker : workers) {
        // A QThread must not be deleted while it runs, so the wait has to succeed first.
        QVERIFY(worker->wait(30000));
        delete worker;
    }
    const QList<QByteArray> written =
        readAll(logline::directory() + QLatin1Char('/') + logline::fileName(QDate::currentDate())).split('\n');
    // The final line feed leaves one empty piece after the split, hence 1601; the loop below stops
    // before it.
    QCOMPARE(written.size(), threads * lines + 1);
    // The pattern allows a single digit for the thread, so more than 10 threads would need a wider
    // one.
    for (int i = 0; i < threads * lines; ++i)
        QVERIFY(QRegularExpression(QStringLiteral("^thread \\d line \\d+ x{300}$"))
                    .match(QString::fromLatin1(written.at(i)))
                    .hasMatch());
}

void TestLogLine::unwritableDirectoryLosesTheLineQuietly()
{
    // A file where the directory should be: nothing can be created, and nothing fails loudly.
    QFile blocker(logline::directory());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // append() reports the failure through its result; writeToLog() after it only has to return.
    QVERIFY(!logline::append(logline::directory(), QDate::currentDate(), QStringLiteral("lost\n")));
    writeToLog(QStringLiteral("lost\n"));
    // init() would not clear this away, since QDir sees no directory in a plain file, and later
    // runs could not create their log.
    QVERIFY(QFile::remove(logline::directory()));
}

QTEST_GUILESS_MAIN(TestLogLine)
#include "tst_logline.moc"
