#include "categorylog.h"
#include "checkernetworkmanager.h"
#include "daemoncase.h"
#include "sandboxguard.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// The network manager's Reload: records each call with its flags and what the conf.d file held right then,
// which is what the network manager would read.
class NetworkManagerStandIn : public QDBusVirtualObject
{
public:
    QString confPath;
    QStringList reloads;

    QString introspect(const QString &) const override { return QString(); }
    // The file is read before the reply is sent. A sign-in should give "Reload 0 " and the file's
    // text, a sign-out "Reload 0 (none)". Other methods would be answered too, so the member name
    // in the entry is what shows that Reload was called.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QFile file(confPath);
        const QByteArray seen = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
        reloads.append(message.member() + QLatin1Char(' ') + QString::number(message.arguments().value(0).toUInt()) +
                       QLatin1Char(' ') + QString::fromUtf8(seen));
        connection.send(message.createReply());
        return true;
    }
};

class TestCheckerNetworkManager : public QObject, DaemonCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void signInWritesTheFileAndReloadsSignOutUndoesIt();
    void startBringsTheStoredState_data();
    void startBringsTheStoredState();
    void absentIsToldOnceAndAStartLaterIsFollowed();
    void unwritableDirectoryIsToldOnceAndLeavesNoFile();

private:
    void startStandIn();
    QString conf() const { return dir->filePath(QStringLiteral("conf.d/dnsagent.conf")); }
    // Builds the expected entry in the form handleMessage records, with flags of 0.
    QString reloadWith(const QByteArray &content) const { return "Reload 0 " + QString::fromUtf8(content); }

    PrivateBus bus;
    NetworkManagerStandIn *nm = nullptr;
    CheckerNetworkManager *checker = nullptr;
    QStringList logged;
};

void TestCheckerNetworkManager::initTestCase()
{
    categorylog::record("CHECKERNETWORKMANAGER", &logged);
    QVERIFY2(bus.start(), "dbus-daemon did not start");
}

void TestCheckerNetworkManager::init()
{
    begin(bus);
    logged.clear();
    nm = new NetworkManagerStandIn;
    nm->confPath = conf();
    QVERIFY(standInBus.registerVirtualObject("/org/freedesktop/NetworkManager", nm, QDBusConnection::SingleNode));
}

void TestCheckerNetworkManager::startStandIn()
{
    QVERIFY(standInBus.registerService("org.freedesktop.NetworkManager"));
}

void TestCheckerNetworkManager::cleanup()
{
    delete checker;
    checker = nullptr;
    end();
    delete nm;
}

void TestCheckerNetworkManager::signInWritesTheFileAndReloadsSignOutUndoesIt()
{
    REQUIRE_SANDBOX();
    startStandIn();
    checker = new CheckerNetworkManager(conf(), checkerBus);
    QTest::qWait(300);
    QCOMPARE(nm->reloads, QStringList());

    checker->slotLogin();
    QTRY_COMPARE(nm->reloads, QStringList{reloadWith(networkmanager::confFile())});
    // The comparison above relies on confFile() itself, so its decisive lines are checked here as
    // literal text.
    QVERIFY(networkmanager::confFile().contains("\n[main]\ndns=none\n"));
    // The expected flags come to 0x6644, which is mode 0644. The user bits describe the process
    // running the test, hence their place beside the owner's.
    QCOMPARE(QFileInfo(conf()).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                           QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
    // The file already holds the wanted text, so a repeated sign-in must not cause another reload.
    checker->slotLogin();
    QTest::qWait(300);
    QCOMPARE(nm->reloads.size(), 1);

    checker->slotLogout();
    // The file has to be gone when the slot returns, while the reload arrives through the event
    // loop and is waited for.
    QVERIFY(!QFileInfo::exists(conf()));
    QTRY_COMPARE(nm->reloads.size(), 2);
    QCOMPARE(nm->reloads.last(), reloadWith("(none)"));
    QCOMPARE(logged, QStringList{"CREATE"});
}

void TestCheckerNetworkManager::startBringsTheStoredState_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("leftover");
    QTest::addColumn<QStringList>("reloads");
    const QString with = reloadWith(networkmanager::confFile());
    QTest::newRow("signed in") << true << false << QStringList{with};
    // A file with the right text needs no reload, whereas removing a leftover one in the next row
    // has to be told.
    QTest::newRow("signed in, the file already there") << true << true << QStringList{};
    QTest::newRow("signed out, a file left over") << false << true << QStringList{reloadWith("(none)")};
    QTest::newRow("signed out") << false << false << QStringList{};
}

void TestCheckerNetworkManager::startBringsTheStoredState()
{
    REQUIRE_SANDBOX();
    QFETCH(bool, signedIn);
    QFETCH(bool, leftover);
    QFETCH(QStringList, reloads);
    storeFlag(signedIn);
    if (leftover) {
        QVERIFY(QDir().mkpath(QFileInfo(conf()).absolutePath()));
        // Closed at the end of this block, so the text is written out before the checker looks at
        // it.
        QFile file(conf());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(networkmanager::confFile());
    }
    startStandIn();
    checker = new CheckerNetworkManager(conf(), checkerBus);
    QTRY_COMPARE(QFileInfo::exists(conf()), signedIn);
    // In two rows the file's presence is right from the start and the check above passes at once;
    // this wait lets an unwanted reload arrive.
    QTest::qWait(300);
    QCOMPARE(nm->reloads, reloads);
}

void TestCheckerNetworkManager::absentIsToldOnceAndAStartLaterIsFollowed()
{
    REQUIRE_SANDBOX();
    checker = new CheckerNetworkManager(conf(), checkerBus);
    for (int attempt = 0; attempt < 3; ++attempt) {
        checker->slotLogin();
        QTest::qWait(200);
    }
    QVERIFY(!QFileInfo::exists(conf()));
    QCOMPARE(logged, (QStringList{"CREATE", "No network manager runs: nothing to tell it"}));

    // No further sign-in follows: the checker has to notice the name itself and do what the
    // earlier sign-ins left undone.
    startStandIn();
    QTRY_COMPARE(nm->reloads, QStringList{reloadWith(networkmanager::confFile())});
}

void TestCheckerNetworkManager::unwritableDirectoryIsToldOnceAndLeavesNoFile()
{
    REQUIRE_SANDBOX();
    startStandIn();
    // A read-only file system where the conf.d directory is.
    const QString confDir = QFileInfo(conf()).absolutePath();
    QVERIFY(QDir().mkpath(confDir));
    QCOMPARE(QProcess::execute("mount", {"-t", "tmpfs", "-o", "ro", "readonly", confDir}), 0);
    checker = new CheckerNetworkManager(conf(), checkerBus);
    for (int attempt = 0; attempt < 3; ++attempt) {
        checker->slotLogin();
        QTest::qWait(200);
    }
    // Three attempts leave CREATE and one failure. The size is checked before logged[1] is read.
    QCOMPARE(logged.size(), 2);
    QVERIFY2(logged[1].startsWith("Unable to write " + conf()), qPrintable(logged[1]));
    // Hidden entries are listed too, so a temporary file under a dot name would be found.
    QCOMPARE(QDir(confDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(nm->reloads, QStringList());
    // The mount has to go before the directory beneath it can be deleted.
    QProcess::execute("umount", {confDir});
}

QTEST_GUILESS_MAIN(TestCheckerNetworkManager)
#include "tst_checkernetworkmanager.moc"
