/*
 * Checks where the descriptors held in reserve begin under a given soft limit, by calling
 * intoReserve once for each row of the table.
 */
#include "descriptorreserve.h"

#include <QtTest>

class TestDescriptorReserve : public QObject
{
    Q_OBJECT

private slots:
    void intoReserve_data();
    void intoReserve();
};

void TestDescriptorReserve::intoReserve_data()
{
    QTest::addColumn<int>("fd");
    QTest::addColumn<quint64>("softLimit");
    QTest::addColumn<bool>("into");

    QTest::newRow("far below") << 10 << quint64(1024) << false;
    QTest::newRow("last outside the reserve") << 959 << quint64(1024) << false;
    QTest::newRow("first inside the reserve") << 960 << quint64(1024) << true;
    QTest::newRow("at the limit") << 1023 << quint64(1024) << true;
    // A small limit gives up only a quarter: 48 / 4 = 12, so the reserve starts at 36, while under
    // 1024 it is the last 64 numbers, from 960.
    QTest::newRow("small limit: a quarter") << 11 << quint64(48) << false;
    QTest::newRow("small limit: inside its quarter") << 36 << quint64(48) << true;
    // RLIM_INFINITY leaves no top to count down from.
    QTest::newRow("no limit") << 1000000 << quint64(RLIM_INFINITY) << false;
    QTest::newRow("failed accept") << -1 << quint64(1024) << false;
}

void TestDescriptorReserve::intoReserve()
{
    QFETCH(int, fd);
    QFETCH(quint64, softLimit);
    QFETCH(bool, into);
    QCOMPARE(descriptorreserve::intoReserve(fd, rlim_t(softLimit)), into);
}

QTEST_GUILESS_MAIN(TestDescriptorReserve)
#include "tst_descriptorreserve.moc"
