#include "loglimiter.h"

#include <QtTest>

class TestLogLimiter : public QObject
{
    Q_OBJECT

private slots:
    void steadyStreamGivesOneLineAndOneCountPerInterval();
    void nextLineTellsTheCountSinceTheLastLine();
};

void TestLogLimiter::steadyStreamGivesOneLineAndOneCountPerInterval()
{
    LogLimiter limiter(1000);
    QCOMPARE(limiter.nextEnd(), qint64(-1));
    QVERIFY(limiter.admit(7, 0));
    QVERIFY(limiter.admit(8, 10)); // each key has an interval of its own
    QVERIFY(!limiter.admit(7, 500));
    QVERIFY(!limiter.admit(7, 999));
    QCOMPARE(limiter.nextEnd(), qint64(1000));
    QVERIFY(limiter.takeEnded(999).isEmpty());

    // Key 7 counted two: a summary, and the stream goes on counting in a new interval.
    const QVector<LogLimiter::Summary> first = limiter.takeEnded(1005);
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first().key, quint64(7));
    QCOMPARE(first.first().count, 2);
    QVERIFY(!limiter.admit(7, 1500));
    QCOMPARE(limiter.nextEnd(), qint64(1010)); // key 8, which counted nothing and is then forgotten
    QVERIFY(limiter.takeEnded(1010).isEmpty());
    QCOMPARE(limiter.nextEnd(), qint64(2005));

    const QVector<LogLimiter::Summary> second = limiter.takeEnded(2005);
    QCOMPARE(second.size(), 1);
    QCOMPARE(second.first().count, 1);
    // A quiet interval ends the stream: the next event is a line again.
    QVERIFY(limiter.takeEnded(3005).isEmpty());
    QCOMPARE(limiter.nextEnd(), qint64(-1));
    QVERIFY(limiter.admit(7, 3100));
}

void TestLogLimiter::nextLineTellsTheCountSinceTheLastLine()
{
    LogLimiter limiter(1000);
    int counted = -1;
    QVERIFY(limiter.admit(7, 0, &counted));
    QCOMPARE(counted, 0);
    QVERIFY(!limiter.admit(7, 10, &counted));
    QVERIFY(!limiter.admit(7, 999, &counted));
    QVERIFY(limiter.admit(8, 500, &counted)); // each key counts on its own
    QCOMPARE(counted, 0);

    QVERIFY(limiter.admit(7, 1000, &counted));
    QCOMPARE(counted, 2);
    QVERIFY(!limiter.admit(7, 1999, &counted));
    // However long the pause, the count waits for the next line, and is told once.
    QVERIFY(limiter.admit(7, 60000, &counted));
    QCOMPARE(counted, 1);
    QVERIFY(limiter.admit(7, 61000, &counted));
    QCOMPARE(counted, 0);
}

QTEST_GUILESS_MAIN(TestLogLimiter)
#include "tst_loglimiter.moc"
