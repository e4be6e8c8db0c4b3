/*
 * Runs the connection checker on a made-up list of interfaces and a chosen cabinet address, then
 * compares the status codes it signals and the lines it logs. A signal spy collects the codes, a
 * message handler collects the lines, and the file server's own log tells how many requests came
 * through. In the expected results, 1 means no usable interface, 2 a cabinet that failed or gave
 * no answer, and 0 a return to normal. The handler and the file server are set up before the first
 * test, and the collected lines are emptied before each test and data row.
 */
#include "checkernetwork.h"
#include "sandboxguard.h"
#include "silentserver.h"
#include "standinprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using Flags = QNetworkInterface::InterfaceFlags;
using FlagList = QList<Flags>;
// Test data columns are stored by metatype, so the list of flags has to be declared as one.
Q_DECLARE_METATYPE(FlagList)

namespace {
const Flags loopback = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::IsLoopBack;
const Flags ethernet = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
// Up without running is an interface with no link behind it, so IsUp alone must not make it
// usable.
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

QStringList logged;
QtMessageHandler previousHandler = nullptr;

// Keeps the lines of one category, less CREATE, so that an expected log holds just the status
// changes. Each message still goes on to the handler installed before, and the test output stays
// complete.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "CHECKERNETWORK" && message != QLatin1String("CREATE"))
        logged.append(message);
    previousHandler(type, context, message);
}
} // namespace

// The cabinet is played by the stand-in file server: its pages answer, fail, redirect or stall at will.
class TestCheckerNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void interfaceRules_data();
    void interfaceRules();
    void reportsOnlyChanges_data();
    void reportsOnlyChanges();
    void recoveryIsReportedOnce();
    void silentCabinetHoldsOneProbeAtATime();

private:
    // The requests for the path that reached the file server.
    int probes(const QString &path) const;

    StandinProcess files;
    QTemporaryDir dir;
};

void TestCheckerNetwork::initTestCase()
{
    REQUIRE_SANDBOX();
    previousHandler = qInstallMessageHandler(recordLog);
    QVERIFY(files.start(QStringLiteral("fileserver.py"), {QStringLiteral("--log"), dir.filePath("files.jsonl")}));
}

void TestCheckerNetwork::init()
{
    logged.clear();
}

// Reads the server's log from its beginning at each call, one JSON object to a line. The path has
// to match whole, query included, as the redirect row passes one with "?to=". A log that cannot be
// opened counts as no requests.
int TestCheckerNetwork::probes(const QString &path) const
{
    QFile file(dir.filePath("files.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty() && QJsonDocument::fromJson(line).object().value("path").toString() == path)
            ++count;
    }
    return count;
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
    QTest::addColumn<QString>("reason"); // of the change, as logged

    const QString noInterface = QStringLiteral("STATUS 1: no network interface is up and running");
    QTest::newRow("only loopback") << FlagList{loopback} << "/files/cabinet" << QList<int>{1} << noInterface;
    QTest::newRow("cable unplugged") << FlagList{loopback, unplugged} << "/files/cabinet" << QList<int>{1}
                                     << noInterface;
    // The checker takes status 0 as its starting point without telling it, so a cabinet that
    // answers from the outset gives an empty list.
    QTest::newRow("cabinet answers: steady, nothing sent")
        << FlagList{ethernet} << "/files/cabinet" << QList<int>{} << QString();
    QTest::newRow("cabinet redirects") << FlagList{ethernet} << "/redirect/cabinet?to=/elsewhere" << QList<int>{}
                                       << QString();
    QTest::newRow("cabinet fails")
        << FlagList{ethernet} << "/missing/cabinet" << QList<int>{2}
        << "STATUS 2: Error transferring http://files.test/missing/cabinet - server replied: Not Found";
    // The limit of 400 ms lies under the 500 ms interval, so a stalled probe has ended before the
    // next tick is due.
    QTest::newRow("cabinet never answers") << FlagList{ethernet} << "/stall/cabinet" << QList<int>{2}
                                           << "STATUS 2: no answer from http://files.test/stall/cabinet within 400 ms";
    QTest::newRow("nothing listens") << FlagList{ethernet} << "http://127.0.0.9:81/cabinet/" << QList<int>{2}
                                     << "STATUS 2: Connection refused";
    QTest::newRow("name does not resolve") << FlagList{ethernet} << "http://nosuchhost.invalid/cabinet/"
                                           << QList<int>{2} << "STATUS 2: Host nosuchhost.invalid not found";
}

void TestCheckerNetwork::reportsOnlyChanges()
{
    QFETCH(FlagList, interfaces);
    QFETCH(QString, cabinet);
    QFETCH(QList<int>, reported);
    QFETCH(QString, reason);

    const bool local = !cabinet.startsWith(QLatin1String("http"));
    const QUrl url = local ? QUrl("http://files.test" + cabinet) : QUrl(cabinet);
    // The log keeps growing from row to row and several rows share a path, so the requests are
    // counted from this point.
    const int probesBefore = probes(cabinet);
    int ticks = 0;
    CheckerNetwork checker(
        url,
        [&] {
            // The checker asks for the interfaces again as it polls, so this count shows its
            // progress even in rows that expect no request.
            ++ticks;
            return interfaces;
        },
        pollMs);
    QSignalSpy spy(&checker, &CheckerNetwork::signalStatusCheckNetwork);
    // With an empty expected list this holds at once; it is the waits below that give an unwanted
    // report time to appear.
    QTRY_COMPARE_WITH_TIMEOUT(codes(spy), reported, 20000);
    // However many ticks pass, each change is reported once. One probe is open at a time: three that reached
    // the cabinet mean that two replies were judged.
    const int seen = ticks;
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= seen + 5, 30000);
    if (local && network::anyUsable(interfaces))
        QTRY_VERIFY_WITH_TIMEOUT(probes(cabinet) >= probesBefore + 3, 30000);
    QCOMPARE(codes(spy), reported);
    QCOMPARE(logged, reason.isEmpty() ? QStringList() : QStringList{reason});
}

void TestCheckerNetwork::recoveryIsReportedOnce()
{
    // The lambda captures this list by reference, so the later append changes the network under
    // the running checker.
    FlagList interfaces{loopback};
    CheckerNetwork checker(
        QUrl("http://files.test/files/cabinet"), [&] { return interfaces; }, pollMs);
    QSignalSpy spy(&checker, &CheckerNetwork::signalStatusCheckNetwork);
    QTRY_COMPARE_WITH_TIMEOUT(codes(spy), QList<int>{1}, 20000);
    interfaces.append(ethernet);
    QTRY_COMPARE_WITH_TIMEOUT(codes(spy), (QList<int>{1, 0}), 20000);
    // Three more intervals, 1500 ms, give a repeated 0 time to show up.
    QTest::qWait(pollMs * 3);
    QCOMPARE(codes(spy), (QList<int>{1, 0}));
    QCOMPARE(logged.last(), QStringLiteral("STATUS 0: the cabinet answers"));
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
    // With one probe open at a time and four accepted, at least three have ended by now. A single
    // 2 is still expected, because the status changed with the first.
    QCOMPARE(codes(spy), QList<int>{2});
}

QTEST_GUILESS_MAIN(TestCheckerNetwork)
#include "tst_checkernetwork.moc"
