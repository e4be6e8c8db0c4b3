#include "checkerversion.h"
#include "sandboxguard.h"
#include "webapistandin.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace {

// Messages of the CHECKERVERSION category since the last init(). Replies that lead to no signal
// can be noticed only here, so several tests wait on this list.
QStringList capturedLog;
// The handler that was installed before ours. Messages are passed on to it, so capturing does not
// swallow them.
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category is compared by its text, as the same name may sit at different addresses. A
    // message without a category is passed on but not kept.
    if (context.category && qstrcmp(context.category, "CHECKERVERSION") == 0)
        capturedLog << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// A file that cannot be opened reads as empty, so callers that must tell a missing file from an
// empty one check for existence separately.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The service directory is where this test program itself lies. Downloads, script.sh and the log
// directory are looked for here, and cleanup() empties it except for the program.
QString serviceDir()
{
    return QCoreApplication::applicationDirPath();
}

// The service's state directory (the sandbox's own copy).
const QString strStateDirForTest = QStringLiteral("/var/lib/dnsagent");

QString inService(const QString &name)
{
    return serviceDir() + QLatin1Char('/') + name;
}

// Gives the digest as lower-case hex. Tests that want a mismatch with the right content turn this
// text into upper case.
QByteArray md5(const QString &path)
{
    return QCryptographicHash::hash(readAll(path), QCryptographicHash::Md5).toHex();
}

// Text that is not a JSON object gives an empty object and no error, so a typing mistake in a
// table row shows up as missing fields.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Runs a program to its end, with its output going to the test's own. It counts as success only if
// the program finished within 60 s, did not crash and returned 0.
bool run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Without an environment argument the child inherits ours, including the PATH changed in
    // initTestCase().
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Stands in for dpkg and rpm on PATH: records the arguments it was given (tab-separated) and says so.
const char *fakeTool = R"(#!/bin/bash
{ printf '%s' "${0##*/}"; printf '\t%s' "$@"; printf '\n'; } >>"$DNSAGENT_FAKE_TOOL_LOG"
echo "fake ${0##*/} ran"
)";

} // namespace

// The fixture. Qt Test finds the tests through the private slots and runs them in the order of
// declaration; a slot ending in _data fills the table for the test of the same name.
class TestCheckerVersion : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each data row, not just once per test function, and cleanup() runs after each
    // one, also when the row failed or was skipped.
    void init();
    void cleanup();
    void cleanupTestCase();

    void unpacking_data();
    void unpacking();
    void comparison_data();
    void comparison();
    void progress_data();
    void progress();
    void packageKinds_data();
    void packageKinds();
    void scriptLines();
    void scriptKeepsTheDesktopSettingsOutOfReach_data();
    void scriptKeepsTheDesktopSettingsOutOfReach();
    void packagePathReachesTheToolAsOneArgument_data();
    void packagePathReachesTheToolAsOneArgument();

    // Against the stand-in web API.
    void versionsText_data();
    void versionsText();
    void offerSurvivesAFailedCheckButNotAReplyWithoutData();
    void downloadIsVerifiedAgainstTheDigest_data();
    void downloadIsVerifiedAgainstTheDigest();
    void cancelReportsNothing();
    void completeUpdateIsIgnoredUnlessVerified_data();
    void completeUpdateIsIgnoredUnlessVerified();
    void verifiedPackageIsInstalledOnce_data();
    void verifiedPackageIsInstalledOnce();
    void newOfferDuringADownloadIsWhatTheFileIsVerifiedAgainst_data();
    void newOfferDuringADownloadIsWhatTheFileIsVerifiedAgainst();

private:
    void offer(const QJsonObject &linuxSupporting, const QJsonObject &extra = {});
    void check(int versionsBefore = -1);
    // Needs an offer with "hold_after" in force, or the transfer may run to its end before the
    // helper has looked.
    void startHeldDownload(const QString &name);
    void release();
    bool fakeToolsComeFirst();
    QString packageFile(const QString &name) const { return packages.filePath(name); }

    // One server for the whole run. Its configuration outlives a test, so each test that talks to
    // it sets its own first.
    WebApiStandin webApi;
    // Holds the served files and everything needed to build them. It is deleted with the fixture.
    QTemporaryDir packages;
    // Holds the fake dpkg and rpm and their common log "calls", in which each run adds one line.
    QTemporaryDir tools;
    QString bigFile;
    QString debFile;
    QString rpmFile; // empty where rpmbuild is missing
    // What offer() sent last, kept so that release() can repeat it without changing what is on
    // offer.
    QJsonObject lastOffer;

    // Created in init() and deleted in cleanup(), so nothing verified or offered in one row
    // reaches the next.
    CheckerVersion *checker = nullptr;
    QScopedPointer<QSignalSpy> versions;
    QScopedPointer<QSignalSpy> success;
    QScopedPointer<QSignalSpy> wrong;
    QScopedPointer<QSignalSpy> percents;
};

// Outside the sandbox this stops after installing the log handler: no packages are built, the file
// paths stay empty and PATH is untouched.
void TestCheckerVersion::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureHandler);
    if (!insideSandbox())
        return; // the pure tables run anywhere
    // The install script must never reach the machine's package tools: stand-ins come first on PATH, and no
    // systemd scope is asked for.
    qunsetenv("INVOCATION_ID");
    // Both files get the same text. The script takes its name from $0, so a call is recorded as,
    // for example, "dpkg", a tab, "-i", a tab and the package path.
    for (const QString &tool : {QStringLiteral("dpkg"), QStringLiteral("rpm")}) {
        QFile file(tools.filePath(tool));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fakeTool);
        file.close();
        // Without the execute bit the PATH search would pass over these files and go on to the
        // next directory.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // Set in our own environment so that it is inherited down the whole chain, from the checker to
    // the install script to the fake tool.
    qputenv("DNSAGENT_FAKE_TOOL_LOG", QFile::encodeName(tools.filePath(QStringLiteral("calls"))));
    // Only dpkg and rpm are replaced. dpkg-deb and rpmbuild are still found further along PATH and
    // do real work below.
    qputenv("PATH", QFile::encodeName(tools.path()) + ':' + qgetenv("PATH"));

    bigFile = packageFile(QStringLiteral("big.bin"));
    QFile big(bigFile);
    QVERIFY(big.open(QIODevice::WriteOnly));
    // Writes 4096 blocks of 64 equal bytes, 262144 in all, well beyond the 70000 and 100000 bytes
    // after which tests hold or drop a transfer. The byte value changes from block to block, so
    // the content repeats only after 256 blocks.
    for (int i = 0; i < 4096; ++i)
        big.write(QByteArray(64, char(i * 7)));
    big.close();

    // A real package of each kind.
    const QString root = packages.filePath(QStringLiteral("debroot"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/DEBIAN")) &&
            QDir().mkpath(root + QStringLiteral("/opt/dnsagent-unit-test")));
    QFile control(root + QStringLiteral("/DEBIAN/control"));
    QVERIFY(control.open(QIODevice::WriteOnly));
    control.write(
        "Package: dnsagent-unit-test\nVersion: 0.2.0\nArchitecture: all\nMaintainer: Test <test@example.test>\n"
        "Description: Test package\n");
    // Closed before dpkg-deb runs, because buffered text would otherwise not be in the file yet.
    control.close();
    QFile marker(root + QStringLiteral("/opt/dnsagent-unit-test/marker"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write("marker\n");
    marker.close();
    debFile = packageFile(QStringLiteral("dnsagent-unit-test.deb"));
    QVERIFY(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-Zgzip"),
                                             QStringLiteral("--build"), root, debFile}));

    const QString rpmbuild = QStandardPaths::findExecutable(QStringLiteral("rpmbuild"));
    // Without rpmbuild rpmFile stays empty, and the rpm row of verifiedPackageIsInstalledOnce() is
    // skipped instead of failing.
    if (!rpmbuild.isEmpty()) {
        const QString top = packages.filePath(QStringLiteral("rpmtop"));
        QFile spec(packages.filePath(QStringLiteral("test.spec")));
        QVERIFY(spec.open(QIODevice::WriteOnly));
        spec.write("Name: dnsagent-unit-test\nVersion: 0.2.0\nRelease: 1\nSummary: Test package\nLicense: none\n"
                   "BuildArch: noarch\nAutoReqProv: no\n%description\nTest package.\n%install\n"
                   "mkdir -p %{buildroot}/opt/dnsagent-unit-test\n"
                   "echo marker >%{buildroot}/opt/dnsagent-unit-test/marker\n"
                   "%files\n/opt/dnsagent-unit-test/marker\n");
        spec.close();
        // rpm keeps a database under HOME unless told otherwise: all of it stays in the scratch directory.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), packages.path());
        QVERIFY(run(rpmbuild,
                    {QStringLiteral("-bb"), QStringLiteral("--quiet"), QStringLiteral("--define"),
                     QStringLiteral("_topdir ") + top, QStringLiteral("--define"),
                     QStringLiteral("_dbpath ") + packages.filePath(QStringLiteral("rpmdb")), spec.fileName()},
                    environment));
        // rpmbuild makes this path from the Name, Version, Release and BuildArch in the spec
        // above, so a change to one of them must be repeated here.
        rpmFile = top + QStringLiteral("/RPMS/noarch/dnsagent-unit-test-0.2.0-1.noarch.rpm");
        QVERIFY(QFile::exists(rpmFile));
    }
    QVERIFY(webApi.start());
}

void TestCheckerVersion::init()
{
    capturedLog.clear();
    // The installed version is 0.1.0 throughout, which makes a packed 10000 the same version,
    // 20000 a newer one and 0 an older one.
    checker = new CheckerVersion(QStringLiteral("0.1.0"), this);
    // The spies can only be attached once the checker exists, and must be there before a slot is
    // called, as some answers are emitted during the call itself.
    versions.reset(new QSignalSpy(checker, &CheckerVersion::signalVersions));
    success.reset(new QSignalSpy(checker, &CheckerVersion::signalDownloadedSuccess));
    wrong.reset(new QSignalSpy(checker, &CheckerVersion::signalDownloadedWrong));
    percents.reset(new QSignalSpy(checker, &CheckerVersion::signalDownloadProgress));
}

void TestCheckerVersion::cleanup()
{
    // The spies go before the object they watch, and the checker goes before its files are
    // removed.
    versions.reset();
    success.reset();
    wrong.reset();
    percents.reset();
    delete checker;
    checker = nullptr;
    // What follows empties the directory of the test program and clears packages out of /tmp,
    // which must happen nowhere but in the sandbox.
    if (!insideSandbox())
        return;
    // Whatever a test downloaded, wrote or moved: the service directory holds only the program again.
    const QFileInfoList left = QDir(serviceDir()).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : left) {
        if (info.isDir())
            QDir(info.filePath()).removeRecursively();
        else if (info.absoluteFilePath() != QCoreApplication::applicationFilePath())
            QFile::remove(info.filePath());
    }
    // The sandbox's private /tmp.
    for (const QString &name : QDir(QStringLiteral("/tmp")).entryList({"*.deb", "*.rpm", "*.DEB", "*.tar.gz"}))
        QFile::remove(QStringLiteral("/tmp/") + name);
    // Each row must start without recorded calls, since tests check that this file is missing or
    // holds exactly one line.
    QFile::remove(tools.filePath(QStringLiteral("calls")));
}

void TestCheckerVersion::cleanupTestCase()
{
    if (insideSandbox())
        webApi.configure(json(R"({"release": true})")); // lets a transfer still held end
}

// The stand-in offers this package from now on; the config also lets held transfers go on unless it holds.
void TestCheckerVersion::offer(const QJsonObject &linuxSupporting, const QJsonObject &extra)
{
    lastOffer = linuxSupporting;
    QJsonObject config = extra;
    config[QStringLiteral("linux_supporting")] = linuxSupporting;
    // An explicit "release" in extra wins. Otherwise it follows from the offer: with
    // {"hold_after": 70000} it becomes false and the transfer waits, without that field it becomes
    // true.
    if (!config.contains(QStringLiteral("release")))
        config[QStringLiteral("release")] = !linuxSupporting.contains(QStringLiteral("hold_after"));
    webApi.configure(config);
}

// Asks for the version and waits until the reply has been taken ("VERSIONS" sent).
void TestCheckerVersion::check(int versionsBefore)
{
    // A negative argument means "count from now". This helper suits only replies that lead to
    // "VERSIONS"; tests of failing or empty replies call slotGetVersion() themselves and wait for
    // a log line.
    const int before = versionsBefore < 0 ? versions->count() : versionsBefore;
    checker->slotGetVersion();
    // Compares with exactly one more signal. A failure here returns from this helper only, and the
    // calling test runs on with the failure recorded.
    QTRY_COMPARE_WITH_TIMEOUT(versions->count(), before + 1, 10000);
}

// "UPDATE" with a held transfer, returning once its first bytes are on disk (progress reports are spaced
// out by the network layer, so they may not come before the transfer goes on).
void TestCheckerVersion::startHeldDownload(const QString &name)
{
    // Taken before the request, because a test may already have had an answer from an earlier
    // download.
    const int answers = success->count() + wrong->count();
    checker->slotUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(inService(name)).size() > 0, 10000);
    // Shows that the transfer is really being held: bytes are on disk, but neither success nor
    // failure has been reported.
    QCOMPARE(success->count() + wrong->count(), answers);
}

// Sends the last offer again unchanged, "hold_after" included, with only "release" set, so the
// held transfer goes on while the API still offers the same package.
void TestCheckerVersion::release()
{
    QJsonObject config;
    config[QStringLiteral("linux_supporting")] = lastOffer;
    config[QStringLiteral("release")] = true;
    webApi.configure(config);
}

// Asks bash, which also runs the install script, what it would start for dpkg and rpm. Tests check
// this just before slotCompleteUpdate(), so that an installation started by mistake meets the fake
// tools.
bool TestCheckerVersion::fakeToolsComeFirst()
{
    QProcess bash;
    bash.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("command -v dpkg; command -v rpm")});
    bash.waitForFinished();
    return bash.readAllStandardOutput() == QFile::encodeName(tools.filePath(QStringLiteral("dpkg")) + '\n' +
                                                             tools.filePath(QStringLiteral("rpm")) + '\n');
}

// The expected values fit major * 100000000 + minor * 10000 + patch, with each part cut to its low
// 8 bits. So 100020003 is 1, 2 and 3.
void TestCheckerVersion::unpacking_data()
{
    QTest::addColumn<qint64>("packed");
    QTest::addColumn<QString>("version");
    QTest::newRow("0.1.0") << qint64(10000) << "0.1.0";
    QTest::newRow("0.2.0") << qint64(20000) << "0.2.0";
    QTest::newRow("zero") << qint64(0) << "0.0.0";
    QTest::newRow("1.2.3") << qint64(100020003) << "1.2.3";
    // 2560000 / 10000 is 256, whose low 8 bits are 0.
    QTest::newRow("minor 256 keeps its low 8 bits") << qint64(2560000) << "0.0.0";
    QTest::newRow("minor 101") << qint64(1010000) << "0.101.0";
    // -1 read as unsigned 64 bits is 18446744073709551615. The last four digits, 1615, leave 79 in
    // 8 bits; the four before them, 0955, leave 187; the rest, 184467440737, leaves 97.
    QTest::newRow("negative, divided as unsigned") << qint64(-1) << "97.187.79";
}

void TestCheckerVersion::unpacking()
{
    QFETCH(qint64, packed);
    QFETCH(QString, version);
    QCOMPARE(update::unpackVersion(packed), version);
}

// The result is 1 for equal versions, 2 when the offered one is newer and 0 for everything else.
// So 0 covers both an older offer and versions that cannot be compared.
void TestCheckerVersion::comparison_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<int>("result");
    QTest::newRow("same") << "0.1.0"
                          << "0.1.0" << 1;
    QTest::newRow("newer offered") << "0.1.0"
                                   << "0.2.0" << 2;
    QTest::newRow("installed newer") << "0.1.0"
                                     << "0.0.0" << 0;
    // Compared as text, "10" would sort before "9" and the offer would look newer.
    QTest::newRow("numeric, not text") << "0.10.0"
                                       << "0.9.5" << 0;
    QTest::newRow("numeric upward") << "0.9.5"
                                    << "0.10.0" << 2;
    // A missing part is not taken as 0: versions with different numbers of parts give 0, though
    // 1.2 and 1.2.0 might be thought equal.
    QTest::newRow("part counts differ") << "1.2"
                                        << "1.2.0" << 0;
    // The empty part between the two dots is dropped before counting, which leaves 1, 2 and 3 on
    // both sides.
    QTest::newRow("empty parts dropped") << "1..2.3"
                                         << "1.2.3" << 1;
    // Even identical texts give 0 when they do not have three parts.
    QTest::newRow("four parts") << "1.2.3.4"
                                << "1.2.3.4" << 0;
    QTest::newRow("part not a number counts as 0") << "0.x.1"
                                                   << "0.0.1" << 1;
    QTest::newRow("empty") << ""
                           << "0.1.0" << 0;
}

void TestCheckerVersion::comparison()
{
    QFETCH(QString, installed);
    QFETCH(QString, offered);
    QFETCH(int, result);
    QCOMPARE(int(update::compareVersions(installed, offered)), result);
}

// With a known total the text is a whole percentage, cut down and never above 100. With an unknown
// total it is the number of whole MiB received, so 3145728 bytes give "3".
void TestCheckerVersion::progress_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("half of 10 MiB") << qint64(5242880) << qint64(10485760) << "50";
    QTest::newRow("unknown size: whole MiB") << qint64(3145728) << qint64(-1) << "3";
    QTest::newRow("total 0") << qint64(0) << qint64(0) << "0";
    QTest::newRow("small file ends at 100") << qint64(199) << qint64(199) << "100";
    // 1 of 3 is 33.3 per cent, cut to 33. With a total below 100, a hundredth of it is 0 in whole
    // numbers and cannot serve as divisor.
    QTest::newRow("tiny total") << qint64(1) << qint64(3) << "33";
    QTest::newRow("one byte") << qint64(1) << qint64(1) << "100";
    QTest::newRow("start") << qint64(0) << qint64(99) << "0";
    QTest::newRow("more than announced") << qint64(300) << qint64(200) << "100";
    // The first factor is a qint64 so that the whole chain is multiplied in 64 bits; as int, 4 *
    // 1024 * 1024 * 1024 would already overflow.
    QTest::newRow("large file, no overflow")
        << qint64(4) * 1024 * 1024 * 1024 * 1024 << qint64(8) * 1024 * 1024 * 1024 * 1024 << "50";
    // Found by fuzzing: the product overflowed 64 bits.
    QTest::newRow("count beyond a hundredth of the range")
        << qint64(5738658852599782444) << std::numeric_limits<qint64>::max() << "62";
}

void TestCheckerVersion::progress()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(update::progressText(received, total), text);
}

// The tool follows from the end of the name alone, and case matters. An empty result means that
// the package is never installed.
void TestCheckerVersion::packageKinds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tool");
    QTest::newRow("deb") << "dnsagent_0.2.0_amd64.deb"
                         << "dpkg";
    QTest::newRow("rpm") << "dnsagent-0.2.0.x86_64.rpm"
                         << "rpm";
    QTest::newRow("upper case") << "dnsagent.DEB"
                                << "";
    QTest::newRow("tarball") << "dnsagent.tar.gz"
                             << "";
    QTest::newRow("deb in the middle") << "dnsagent.deb.sh"
                                       << "";
}

void TestCheckerVersion::packageKinds()
{
    QFETCH(QString, name);
    QFETCH(QString, tool);
    QCOMPARE(update::packageTool(name), tool);
}

void TestCheckerVersion::scriptLines()
{
    // The whole text is compared, double blank included, so a change to the script must be
    // repeated here. The order matters: settings go into the work directory before the tool runs
    // and come back before that directory is deleted. A failing step writes a message and the
    // script goes on to "exit 0".
    QCOMPARE(
        update::installScript("dnsagent", "dpkg", "/var/lib/dnsagent/install.Ab12Cd", "p.deb"),
        QStringLiteral(
            "#!/bin/bash\n\n"
            "failed() { echo \"$(date '+%Y-%m-%d %H:%M:%S') update: $*\" >&2; }\n\n"
            "if [ -e /opt/dnsagentgui/bin/settings.conf ]; then mv -f  /opt/dnsagentgui/bin/settings.conf "
            "'/var/lib/dnsagent/install.Ab12Cd/' || failed \"keeping the desktop settings aside failed\"; fi\n\n"
            "dpkg -i '/var/lib/dnsagent/install.Ab12Cd/p.deb' || failed \"dpkg -i ended with status $?\"\n\n"
            "if [ -e '/var/lib/dnsagent/install.Ab12Cd/settings.conf' ]; then "
            "{ mv -f '/var/lib/dnsagent/install.Ab12Cd/settings.conf' /opt/dnsagentgui/bin/settings.conf && "
            "chown root:root /opt/dnsagentgui/bin/settings.conf && chmod 0600 /opt/dnsagentgui/bin/settings.conf; } "
            "|| failed \"putting back the desktop settings failed\"; fi\n\n"
            "rm -rf '/var/lib/dnsagent/install.Ab12Cd' || failed \"removing /var/lib/dnsagent/install.Ab12Cd "
            "failed\"\n\n"
            "exit 0"));
    // An update meets the older version installed, which "rpm -i" refuses.
    QVERIFY(update::installScript("dnsagent", "rpm", "/w", "p.rpm").contains("\n\nrpm -U '/w/p.rpm' || "));
}

void TestCheckerVersion::scriptKeepsTheDesktopSettingsOutOfReach_data()
{
    QTest::addColumn<bool>("settings"); // the desktop program has a settings file
    QTest::addColumn<int>("toolStatus");
    QTest::addColumn<QString>("logged"); // what the script says on its standard error
    // An empty last column demands that nothing at all is written to standard error.
    QTest::newRow("kept and put back") << true << 0 << "";
    QTest::newRow("the tool fails: put back all the same") << true << 1 << "-i ended with status 1";
    QTest::newRow("no settings: none made, a planted one ignored") << false << 0 << "";
}

// The script on its own, against a desktop directory in the private /tmp, a tool that exits with the given
// status, and a settings file planted by a local user where earlier versions kept the settings aside.
void TestCheckerVersion::scriptKeepsTheDesktopSettingsOutOfReach()
{
    // The test writes to a fixed name in /tmp and gives files to another owner, which takes root.
    REQUIRE_SANDBOX();
    QFETCH(bool, settings);
    QFETCH(int, toolStatus);
    QFETCH(QString, logged);
    QTemporaryDir scratch(QStringLiteral("/tmp/script-XXXXXX"));
    // Must match the application name used below: for a scratch directory /tmp/script-abc, "/opt/"
    // + "../tmp/script-abc/app" + "gui/bin" leads to /tmp/script-abc/appgui/bin.
    const QString desktop = scratch.path() + QStringLiteral("/appgui/bin");
    const QString work = scratch.path() + QStringLiteral("/work");
    QVERIFY(QDir().mkpath(desktop) && QDir().mkpath(work));
    QVERIFY(QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QFile planted(QStringLiteral("/tmp/settings.conf"));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write("[user]\ncheck=planted\n");
    planted.close();
    QCOMPARE(::chown("/tmp/settings.conf", 65534, 65534), 0);
    const QString settingsPath = desktop + QStringLiteral("/settings.conf");
    if (settings) {
        QFile file(settingsPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[user]\ncheck=kept\n");
        file.close();
        // Whatever it was, it comes back root's and private.
        QCOMPARE(::chown(QFile::encodeName(settingsPath).constData(), 65534, 65534), 0);
        // Mode 0604, readable by others, so that the 0600 checked at the end can only come from
        // the script.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    }
    // An empty file will do, as the tool used here never opens its package.
    QFile package(work + QStringLiteral("/p.deb"));
    QVERIFY(package.open(QIODevice::WriteOnly));
    package.close();

    // "/opt/" + the application name + "gui/bin" leads into the scratch directory. In the tool's place a script
    // that notes whether the settings wait in the work directory while it runs.
    const QString app = QStringLiteral("../") + scratch.path().mid(1) + QStringLiteral("/app");
    const QString tool = scratch.path() + QStringLiteral("/tool");
    QFile fake(tool);
    QVERIFY(fake.open(QIODevice::WriteOnly));
    // The second argument is the package path, so cutting off its last part gives the work
    // directory. The answer is written beside the tool, in the scratch directory, because the
    // script deletes the work directory when it ends.
    fake.write("#!/bin/sh\nif [ -e \"${2%/*}/settings.conf\" ]; then echo kept; else echo none; fi >\"${0%/*}/seen\"\n"
               "exit " +
               QByteArray::number(toolStatus) + "\n");
    fake.close();
    QVERIFY(fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    const QString script = update::installScript(app, tool, work, QStringLiteral("p.deb"));
    QProcess bash;
    bash.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script});
    QVERIFY(bash.waitForFinished(30000));
    // Holds for the failing tool too: the script ends with "exit 0", so the failure can be seen
    // only on standard error.
    QCOMPARE(bash.exitCode(), 0);
    const QString errors = QString::fromUtf8(bash.readAllStandardError());
    if (logged.isEmpty())
        QCOMPARE(errors, QString());
    else
        QVERIFY2(errors.contains(logged), qPrintable(errors));

    // Proves that the settings were already moved aside while the tool ran, and not merely that
    // they are present at the end.
    QCOMPARE(readAll(scratch.path() + QStringLiteral("/seen")), settings ? QByteArray("kept\n") : QByteArray("none\n"));
    QVERIFY(!QFileInfo::exists(work)); // nothing of the installation left behind
    // The planted file must be neither used nor moved, whether or not there were real settings.
    QCOMPARE(readAll(QStringLiteral("/tmp/settings.conf")), QByteArray("[user]\ncheck=planted\n"));
    // Removed here because cleanup() clears only package names out of /tmp, and this file would
    // stay for the next row.
    QVERIFY(QFile::remove(QStringLiteral("/tmp/settings.conf")));
    if (!settings) {
        QVERIFY(!QFileInfo::exists(settingsPath));
        return;
    }
    QCOMPARE(readAll(settingsPath), QByteArray("[user]\ncheck=kept\n"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(settingsPath).constData(), &st), 0);
    QCOMPARE(st.st_uid, uid_t(0));
    QCOMPARE(st.st_gid, gid_t(0));
    // st_mode also holds the file type. The mask keeps the permission bits together with
    // set-user-ID, set-group-ID and sticky, so none of those may be set either.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
}

void TestCheckerVersion::packagePathReachesTheToolAsOneArgument_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("blanks") << "my package  1.deb";
    QTest::newRow("single quotes") << "it's 'quoted'.deb";
    // Should any of this be run by the shell, the touch command would leave /tmp/pwned behind,
    // which the test looks for at the end.
    QTest::newRow("metacharacters") << "a;b|c&d$(touch /tmp/pwned)`id`>e<f*?[x]~\\\"g.deb";
    QTest::newRow("line feed") << "line\nfeed.deb";
}

// The script puts the tool's text into its line unquoted, so a whole printf command can take the
// tool's place and show how bash splits the rest. The line becomes printf '%s\0' -i -i followed by
// the quoted path.
void TestCheckerVersion::packagePathReachesTheToolAsOneArgument()
{
    QFETCH(QString, name);
    // The script's tool line, with a tool that prints its arguments one per NUL-terminated record.
    QString line;
    // The script's steps are separated by blank lines. The name with a line feed contains just a
    // single one and so stays within its step.
    for (const QString &candidate : update::installScript("x", "printf '%s\\0' -i", "/w", name).split("\n\n")) {
        if (candidate.startsWith("printf"))
            line = candidate;
    }
    QProcess bash;
    bash.start("/bin/bash", {"-c", line});
    QVERIFY(bash.waitForFinished());
    const QList<QByteArray> args = bash.readAllStandardOutput().split('\0');
    QCOMPARE(args.size(), 4); // "-i", "-i", the path, and the empty rest after the last NUL
    QCOMPARE(QString::fromUtf8(args.at(2)), "/w/" + name);
    QVERIFY(!QFile::exists("/tmp/pwned"));
}

// "F" stands for the path of bigFile. The text is the installed version, the offered version and 1
// for a newer or 0 for an equal one, joined by "|".
void TestCheckerVersion::versionsText_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("text"); // empty: no "VERSIONS"
    QTest::addColumn<QString>("logged");

    QTest::newRow("10000: the same version")
        << QByteArray(R"({"linux_supporting": {"file": "F", "current": 10000}})") << "0.1.0|0.1.0|0" << QString();
    QTest::newRow("20000: a newer version")
        << QByteArray(R"({"linux_supporting": {"file": "F", "current": 20000}})") << "0.1.0|0.2.0|1" << QString();
    // 0 unpacks to 0.0.0, older than the installed 0.1.0. Such an offer is logged and no signal is
    // sent.
    QTest::newRow("0: installed is newer")
        << QByteArray(R"({"linux_supporting": {"file": "F", "current": 0}})") << QString() << "ERROR VERSION";
    QTest::newRow("current missing reads as 0")
        << QByteArray(R"({"linux_supporting": {"file": "F"}})") << QString() << "ERROR VERSION";
    QTest::newRow("current not a number reads as 0")
        << QByteArray(R"({"linux_supporting": {"file": "F", "current": "20000"}})") << QString() << "ERROR VERSION";
    QTest::newRow("no digest") << QByteArray(
                                      R"({"linux_supporting": {"file": "F", "current": 20000, "checksum": null}})")
                               << QString() << "NO DATA";
    QTest::newRow("no address") << QByteArray(R"({"linux_supporting": {"current": 20000, "checksum": "00"}})")
                                << QString() << "NO DATA";
    QTest::newRow("JSON-RPC error") << QByteArray(
                                           R"({"faults": [{"method": "getLinuxSupporting", "kind": "rpc_error"}]})")
                                    << QString() << "NO DATA";
    QTest::newRow("body not JSON") << QByteArray(
                                          R"({"faults": [{"method": "getLinuxSupporting", "kind": "not_json"}]})")
                                   << QString() << "NO DATA";
    QTest::newRow("HTTP 500: the error is logged")
        << QByteArray(R"({"faults": [{"method": "getLinuxSupporting", "kind": "http500"}]})") << QString()
        << "Internal Server Error";
}

void TestCheckerVersion::versionsText()
{
    REQUIRE_SANDBOX();
    QFETCH(QByteArray, config);
    QFETCH(QString, text);
    QFETCH(QString, logged);
    // The quotes belong to the search text, so only a value that is exactly "F" is replaced and
    // not the letter inside other words.
    webApi.configure(json(config.replace("\"F\"", "\"" + bigFile.toUtf8() + "\"")));
    checker->slotGetVersion();
    // When no signal is due, the log line is the only sign that the reply has been handled.
    // Checking the signal count before it appeared would prove nothing.
    if (text.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(capturedLog.filter(logged).size() == 1, 10000);
        QCOMPARE(versions->count(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(versions->count(), 1, 10000);
        QCOMPARE(versions->at(0).at(0).toString(), text);
    }
    const QJsonArray calls = webApi.calls();
    // One request for the version leads to exactly one call of the API, made without parameters.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0)[QLatin1String("method")].toString(), QStringLiteral("getLinuxSupporting"));
    QCOMPARE(calls.at(0)[QLatin1String("params")].toArray(), QJsonArray());
}

void TestCheckerVersion::offerSurvivesAFailedCheckButNotAReplyWithoutData()
{
    REQUIRE_SANDBOX();
    // No offer yet: "UPDATE" has nothing to fetch, and says so instead of leaving the screen waiting.
    checker->slotUpdate();
    // Checked without waiting: with nothing to fetch, the answer comes during the slotUpdate()
    // call itself.
    QCOMPARE(wrong->count(), 1);

    const QJsonObject good{{"file", bigFile}, {"name", "kept.deb"}, {"current", 20000}};
    offer(good);
    check();
    offer(good, json(R"({"faults": [{"method": "getLinuxSupporting", "kind": "http500"}]})"));
    // check() cannot be used here, as it would wait for a "VERSIONS" that a failed request does
    // not send.
    checker->slotGetVersion();
    QTRY_VERIFY_WITH_TIMEOUT(!capturedLog.filter("Internal Server Error").isEmpty(), 10000);
    // The failed check left the offer from before in place, so this download still has an address,
    // a name and a digest.
    checker->slotUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(success->count(), 1, 10000);
    QCOMPARE(readAll(inService("kept.deb")), readAll(bigFile));

    // A reply without address and digest replaces the offer.
    offer(good, json(R"({"faults": [{"method": "getLinuxSupporting", "kind": "rpc_error"}]})"));
    checker->slotGetVersion();
    QTRY_VERIFY_WITH_TIMEOUT(!capturedLog.filter("NO DATA").isEmpty(), 10000);
    checker->slotUpdate();
    // One answer from the start of the test and one from now, again given within the call. The
    // success count below stays at the single earlier download.
    QCOMPARE(wrong->count(), 2);
    QCOMPARE(success->count(), 1);
}

void TestCheckerVersion::downloadIsVerifiedAgainstTheDigest_data()
{
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<int>("timeoutMs"); // 0: the default
    QTest::addColumn<bool>("verified");

    QTest::newRow("lower-case digest") << QByteArray("{}") << 0 << true;
    QTest::newRow("upper-case digest never matches") << QByteArray(R"({"checksum": "UPPER"})") << 0 << false;
    QTest::newRow("other digest") << QByteArray(R"({"checksum": "00000000000000000000000000000000"})") << 0 << false;
    QTest::newRow("404") << QByteArray(R"({"status": 404})") << 0 << false;
    // The connection ends after 70000 of the 262144 bytes. What has arrived must not stay in the
    // service directory.
    QTest::newRow("connection dropped") << QByteArray(R"({"drop_after": 70000})") << 0 << false;
    // The transfer stops without an error and is never released, so only the 500 ms timeout can
    // end it.
    QTest::newRow("stalled transfer") << QByteArray(R"({"hold_after": 70000})") << 500 << false;
}

void TestCheckerVersion::downloadIsVerifiedAgainstTheDigest()
{
    REQUIRE_SANDBOX();
    QFETCH(QByteArray, offer);
    QFETCH(int, timeoutMs);
    QFETCH(bool, verified);
    QJsonObject linuxSupporting = json(offer);
    linuxSupporting[QStringLiteral("file")] = bigFile;
    linuxSupporting[QStringLiteral("name")] = QStringLiteral("dnsagent_0.2.0_all.deb");
    linuxSupporting[QStringLiteral("current")] = 20000;
    // "UPPER" in the table is a mark, replaced here by the correct digest of bigFile in capitals.
    // Only the case differs from what would match.
    if (linuxSupporting.value(QLatin1String("checksum")) == QLatin1String("UPPER"))
        linuxSupporting[QStringLiteral("checksum")] = QString::fromLatin1(md5(bigFile).toUpper());
    // The local variable offer hides the method of that name, hence this->. "release" is set to
    // false explicitly so that the stalled row stays stalled.
    this->offer(linuxSupporting, json(R"({"release": false})"));
    if (timeoutMs)
        checker->setTransferTimeout(timeoutMs);
    check();

    checker->slotUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(success->count() + wrong->count(), 1, 20000);
    QCOMPARE(success->count(), verified ? 1 : 0);
    // The file may remain only after a match. Each kind of failure in the table must also remove
    // what was written.
    QCOMPARE(QFile::exists(inService("dnsagent_0.2.0_all.deb")), verified);
    if (verified) {
        QCOMPARE(md5(inService("dnsagent_0.2.0_all.deb")), md5(bigFile));
        QVERIFY(!percents->isEmpty());
        // Starts at -1 so that a first report of 0 is accepted. Reports may repeat but never go
        // down, and the last one must be 100.
        int last = -1;
        for (const QList<QVariant> &report : qAsConst(*percents)) {
            bool number = false;
            const int value = report.at(0).toString().toInt(&number);
            QVERIFY(number && value >= last && value <= 100);
            last = value;
        }
        QCOMPARE(last, 100);
    }
}

void TestCheckerVersion::cancelReportsNothing()
{
    REQUIRE_SANDBOX();
    offer({{"file", bigFile}, {"name", "cancelled.deb"}, {"current", 20000}, {"hold_after", 70000}});
    check();
    startHeldDownload("cancelled.deb");
    checker->slotCancelDownload();
    // The partly written file is gone as soon as the call returns; no event loop has run in
    // between.
    QVERIFY(!QFile::exists(inService("cancelled.deb")));
    // A new request goes to the end: the only answer is its own.
    offer({{"file", bigFile}, {"name", "cancelled.deb"}, {"current", 20000}});
    checker->slotUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(success->count(), 1, 10000);
    // Checked after the second download, because the event loop has run by then and a late failure
    // report from the cancelled transfer would have arrived.
    QCOMPARE(wrong->count(), 0);
    QCOMPARE(readAll(inService("cancelled.deb")), readAll(bigFile));
}

void TestCheckerVersion::completeUpdateIsIgnoredUnlessVerified_data()
{
    QTest::addColumn<QString>("stage");
    QTest::newRow("before any download") << "offer";
    QTest::newRow("during a download") << "downloading";
    QTest::newRow("after a mismatch") << "mismatch";
    QTest::newRow("after a failed transfer") << "failed";
    QTest::newRow("after a cancel") << "cancelled";
    QTest::newRow("after a new UPDATE") << "again";
}

void TestCheckerVersion::completeUpdateIsIgnoredUnlessVerified()
{
    REQUIRE_SANDBOX();
    QFETCH(QString, stage);
    const QString name = QStringLiteral("ignored.deb");
    QJsonObject linuxSupporting{{"file", bigFile}, {"name", name}, {"current", 20000}};
    if (stage == "mismatch")
        linuxSupporting[QStringLiteral("checksum")] = QString::fromLatin1(md5(bigFile).toUpper());
    if (stage == "failed")
        linuxSupporting[QStringLiteral("status")] = 404;
    if (stage == "downloading" || stage == "cancelled" || stage == "again")
        linuxSupporting[QStringLiteral("hold_after")] = 70000;
    offer(linuxSupporting);
    check();

    if (stage == "again") { // verified, then asked to download again
        linuxSupporting.remove(QStringLiteral("hold_after"));
        offer(linuxSupporting);
        checker->slotUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(success->count(), 1, 10000);
        linuxSupporting[QStringLiteral("hold_after")] = 70000;
        offer(linuxSupporting);
        // Starting a second download must take back the verification of the first, although
        // address, name and digest are the same.
        startHeldDownload(name);
    } else if (stage == "downloading" || stage == "cancelled") {
        startHeldDownload(name);
        if (stage == "cancelled")
            checker->slotCancelDownload();
    } else if (stage != "offer") {
        // The stages "mismatch" and "failed" both end in a failure report, which is awaited so
        // that the confirmation comes after it.
        checker->slotUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(wrong->count(), 1, 10000);
    }

    QVERIFY(fakeToolsComeFirst());
    checker->slotCompleteUpdate();
    QVERIFY(!QFile::exists(inService("script.sh")));
    QVERIFY(!QFile::exists("/tmp/" + name));
    // An ignored confirmation leaves no trace: no script, no copy in /tmp and no work directory.
    QCOMPARE(QDir(strStateDirForTest).entryList({"install.*"}, QDir::Dirs), QStringList());

    if (stage == "downloading" || stage == "again") {
        // The transfer then succeeds, and the earlier confirmation still counts for nothing.
        release();
        // In the stage "again" the first verified download already counted, so the total there is
        // 2.
        QTRY_COMPARE_WITH_TIMEOUT(success->count(), stage == "again" ? 2 : 1, 10000);
        QVERIFY(!QFile::exists(inService("script.sh")));
        QVERIFY(QFile::exists(inService(name)));
    }
    // The last word on all stages: the fake tools write this file on their first call, so its
    // absence means none was started.
    QVERIFY(!QFile::exists(tools.filePath("calls")));
}

void TestCheckerVersion::verifiedPackageIsInstalledOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tool"); // empty: never installed

    // Downloaded, moved and installed under this very name. The touch command in it has a relative
    // path, so its file would appear in the working directory of whichever shell ran it.
    QTest::newRow("deb, with blanks, quotes and metacharacters") << "deb"
                                                                 << "dnsagent 0.2.0 it's $(touch pwned) & `id`;x.deb"
                                                                 << "dpkg";
    QTest::newRow("rpm") << "rpm"
                         << "dnsagent-0.2.0-1.noarch.rpm"
                         << "rpm";
    // The content is a real package with the right digest, so the download succeeds. Only the name
    // decides that there is no tool for it.
    QTest::newRow(".DEB") << "deb"
                          << "dnsagent.DEB" << QString();
    QTest::newRow(".tar.gz") << "deb"
                             << "dnsagent.tar.gz" << QString();
}

void TestCheckerVersion::verifiedPackageIsInstalledOnce()
{
    REQUIRE_SANDBOX();
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, tool);
    if (kind == "rpm" && rpmFile.isEmpty())
        QSKIP("rpmbuild is not installed");
    const QString file = kind == "rpm" ? rpmFile : debFile;
    // A local user's file where earlier versions put the package: it neither blocks nor becomes the install.
    QFile planted("/tmp/" + name);
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write("planted");
    planted.close();
    QCOMPARE(::chown(QFile::encodeName(planted.fileName()).constData(), 65534, 65534), 0);
    // The state directory is not emptied by cleanup(), so the rows without a tool compare with
    // what was there before, not with an empty list.
    const QStringList before = QDir(strStateDirForTest).entryList({"install.*"}, QDir::Dirs);
    offer({{"file", file}, {"name", name}, {"current", 20000}});
    check();
    checker->slotUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(success->count(), 1, 10000);
    QVERIFY(fakeToolsComeFirst());
    checker->slotCompleteUpdate();
    QCOMPARE(readAll("/tmp/" + name), QByteArray("planted"));

    if (tool.isEmpty()) {
        QVERIFY(!QFile::exists(inService("script.sh")));
        // Without a tool the confirmation changes nothing, and the verified file stays where it
        // was downloaded.
        QVERIFY(QFile::exists(inService(name)));
        QCOMPARE(QDir(strStateDirForTest).entryList({"install.*"}, QDir::Dirs), before);
        return;
    }
    // The package has left the service directory by the time the call returns, before the script
    // has necessarily run.
    QVERIFY(!QFile::exists(inService(name)));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(inService("script.sh")).constData(), &st), 0);
    // Exactly execute for the owner, with no read or write bit for anyone.
    QCOMPARE(st.st_mode & 07777, mode_t(0100));

    // Started on its own: the tool gets the package in a directory of the installation's own, which only
    // root can reach and which is gone afterwards; the output goes to the service's log directory.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(tools.filePath("calls")).endsWith('\n'), 10000);
    const QString option = tool == "rpm" ? "-U" : "-i";
    // Anchored at both ends, so the log must hold this single call with the path as one argument.
    // Directory and name are escaped because both may contain characters special to a pattern. The
    // first group captures the work directory, which is awaited to vanish below.
    const QRegularExpression call("^" + tool + "\t" + option + "\t(" + QRegularExpression::escape(strStateDirForTest) +
                                  "/install\\.[A-Za-z0-9]{6})/" + QRegularExpression::escape(name) + "\n$");
    const QRegularExpressionMatch match = call.match(QString::fromUtf8(readAll(tools.filePath("calls"))));
    QVERIFY2(match.hasMatch(), readAll(tools.filePath("calls")).constData());
    QTRY_VERIFY_WITH_TIMEOUT(readAll(inService("log/install.log")).contains("fake " + tool.toUtf8() + " ran"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(match.captured(1)), 10000);
    // Three places where the command in the file name could have left its file: the working
    // directory of the test, the service directory and /tmp.
    QVERIFY(!QFile::exists("pwned") && !QFile::exists(inService("pwned")) && !QFile::exists("/tmp/pwned"));

    // A second confirmation finds nothing verified.
    QVERIFY(QFile::remove(inService("script.sh")));
    checker->slotCompleteUpdate();
    QVERIFY(!QFile::exists(inService("script.sh")));
    QCOMPARE(readAll(tools.filePath("calls")).count('\n'), 1);
}

void TestCheckerVersion::newOfferDuringADownloadIsWhatTheFileIsVerifiedAgainst_data()
{
    QTest::addColumn<QByteArray>("newOffer"); // over the first offer's fields
    QTest::addColumn<bool>("verified");

    // Only the version differs, 0.3.0 instead of 0.2.0. Name and digest still fit the file being
    // received, so it counts as verified.
    QTest::newRow("same package, new version: verified") << QByteArray(R"({"current": 30000})") << true;
    QTest::newRow("same name, new digest")
        << QByteArray(R"({"checksum": "0123456789abcdef0123456789abcdef"})") << false;
    QTest::newRow("new name and digest")
        << QByteArray(R"({"name": "second.deb", "checksum": "0123456789abcdef0123456789abcdef"})") << false;
    // The digest alone is not enough: a file being received under another name than the one now
    // offered is rejected.
    QTest::newRow("new name, same digest") << QByteArray(R"({"name": "second.deb"})") << false;
    QTest::newRow("new name without a digest") << QByteArray(R"({"name": "second.deb", "checksum": null})") << false;
}

void TestCheckerVersion::newOfferDuringADownloadIsWhatTheFileIsVerifiedAgainst()
{
    REQUIRE_SANDBOX();
    QFETCH(QByteArray, newOffer);
    QFETCH(bool, verified);
    QJsonObject first{{"file", bigFile}, {"name", "first.deb"}, {"current", 20000}, {"hold_after", 100000}};
    offer(first);
    check();
    startHeldDownload("first.deb");

    QJsonObject second = first;
    const QJsonObject changes = json(newOffer);
    // Fields named in the row replace those of the first offer and the others stay, including
    // "hold_after", so the running transfer is still held.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        second[it.key()] = it.value();
    offer(second);
    const int logged = capturedLog.size();
    checker->slotGetVersion();
    // The row without a digest leads to a log line instead of a second "VERSIONS", so either one
    // shows that the reply was taken. Releasing the transfer earlier could let the file be checked
    // against the old offer.
    QTRY_VERIFY_WITH_TIMEOUT(versions->count() == 2 || capturedLog.size() > logged, 10000);
    release();

    QTRY_COMPARE_WITH_TIMEOUT(success->count() + wrong->count(), 1, 10000);
    QCOMPARE(success->count(), verified ? 1 : 0);
    // The file keeps the name it was started with. On a mismatch it is removed, and it is never
    // renamed to the newly offered name.
    QCOMPARE(QFile::exists(inService("first.deb")), verified);
    QVERIFY(!QFile::exists(inService("second.deb")));
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCheckerVersion)
#include "tst_checkerversion.moc"
