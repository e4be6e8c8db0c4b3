#include "checkernetwork.h"
#include "sandboxguard.h"
#include "silentserver.h"
#include "standinprocess.h"

#include <QSignalSpy>
#include <QtTest>

using Flags = QNetworkInterface::InterfaceFlags;
using FlagList = QList<Flags>;
Q_DECLARE_METATYPE(FlagList)

namespace {
const Flags loopback = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::IsLoopBack;
const Flags ethernet = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
const Flags unplugged = QNetworkInterface::IsUp | QNetworkInterface::CanBroadcast;
const Flags down = QNetworkInterface::CanBroadcast;
constexpr int pollMs = 500;

QList<int> codes(const QSignalSpy &spy)
{
    QList<int> out;
    for (const QList<QVariant> &call : spy)
        out.append(call.at(0).toInt());
    return out;
}
} // namespace

// The cabinet is played by the stand-in file server: its pages answer, fail, redirect or stall at will.
class TestCheckerNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void interfaceRules_data();
    void interfaceRules();
    void reportsOnlyChanges_data();
    void reportsOnlyChanges();
    void recoveryIsReportedOnce();
    void silentCabinetHoldsOneProbeAtATime();

private:
    StandinProcess files;
};

void TestCheckerNetwork::initTestCase()
{
    REQUIRE_SANDBOX();
    QVERIFY(files.start(QStringLiteral("fileserver.py")));
}

void TestCheckerNetwork::interfaceRules_data()
{
    QTest::addColumn<FlagList>("interfaces");
    QTest::addColumn<bool>("usable");
    QTest::newRow("none") << FlagList{} << false;
    QTest::newRow("only loopback") << FlagList{loopback} << false;
    QTest::newRow("up but not running") << FlagList{loopback, unplugged} << false;
    QTest::newRow("down") << FlagList{down} << false;
    QTest::newRow("one usable among others") << FlagList{unplugged, loopback, ethernet, down} << true;
}

void TestCheckerNetwork::interfaceRules()
{
    QFETCH(FlagList, interfaces);
    QFETCH(bool, usable);
    QCOMPARE(network::anyUsable(interfaces), usable);
}

void TestCheckerNetwork::reportsOnlyChanges_data()
{
    QTest::addColumn<FlagList>("interfaces");
    QTest::addColumn<QString>("cabinet");
    QTest::addColumn<QList<int>>("reported");

    QTest::newRow("only loopback") << FlagList{loopback} << "/files/cabinet" << QList<int>{1};
    QTest::newRow("cable unplugged") << FlagList{loopback, unplugged} << "/files/cabinet" << QList<int>{1};
    QTest::newRow("cabinet answers: steady, nothing sent") << FlagList{ethernet} << "/files/cabinet" << QList<int>{};
    QTest::newRow("cabinet redirects") << FlagList{ethernet} << "/redirect/cabinet?to=/elsewhere" << QList<int>{};
    QTest::newRow("cabinet fails") << FlagList{ethernet} << "/missing/cabinet" << QList<int>{2};
    QTest::newRow("cabinet never answers") << FlagList{ethernet} << "/stall/cabinet" << QList<int>{2};
    QTest::newRow("nothing listens") << FlagList{ethernet} << "http://127.0.0.9:81/cabinet/" << QList<int>{2};
}

void TestCheckerNetwork::reportsOnlyChanges()
{
    QFETCH(FlagList, interfaces);
    QFETCH(QString, cabinet);
    QFETCH(QList<int>, reported);

    const QUrl url = cabinet.startsWith(QLatin1String("http")) ? QUrl(cabinet) : QUrl("http://files.test" + cabinet);
    CheckerNetwork checker(
        url, [&] { return interfaces; }, pollMs);
    QSignalSpy spy(&checker, &CheckerNetwork::signalStatusCheckNetwork);
    // However many ticks pass, each change is reported once.
    QTest::qWait(pollMs * 5);
    QCOMPARE(codes(spy), reported);
}

void TestCheckerNetwork::recoveryIsReportedOnce()
{
    FlagList interfaces{loopback};
    CheckerNetwork checker(
        QUrl("http://files.test/files/cabinet"), [&] { return interfaces; }, pollMs);
    QSignalSpy spy(&checker, &CheckerNetwork::signalStatusCheckNetwork);
    QTRY_COMPARE(codes(spy), QList<int>{1});
    interfaces.append(ethernet);
    QTRY_COMPARE(codes(spy), (QList<int>{1, 0}));
    QTest::qWait(pollMs * 3);
    QCOMPARE(codes(spy), (QList<int>{1, 0}));
}

void TestCheckerNetwork::silentCabinetHoldsOneProbeAtATime()
{
    SilentServer silent;
    QVERIFY(silent.start());
    CheckerNetwork checker(
        silent.url(QStringLiteral("/cabinet/")), [] { return FlagList{ethernet}; }, 1000);
    QSignalSpy spy(&checker, &CheckerNetwork::signalStatusCheckNetwork);
    // Each probe ends at its time limit, as an error, before the next tick starts another.
    QTRY_VERIFY_WITH_TIMEOUT(silent.accepted >= 4, 15000);
    QCOMPARE(silent.maxOpen, 1);
    QCOMPARE(codes(spy), QList<int>{2});
}

QTEST_GUILESS_MAIN(TestCheckerNetwork)
#include "tst_checkernetwork.moc"
