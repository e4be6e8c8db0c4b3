/*
 * Checks the rules that rewrite resolver configuration lines, and the checker that keeps such a
 * file in the state stored in the settings. The pure functions are tested with plain values; the
 * checker works on a resolv.conf in a temporary directory made for each row. A stored flag and the
 * starting content have to be in place before the checker is constructed, because its constructor
 * already rewrites the file. Effects of constructor and slots are compared at once, while repairs
 * after an outside change arrive through the event loop and are polled for.
 */
#include "categorylog.h"
#include "checkerdns.h"
#include "sandboxguard.h"
#include "settingsfile.h"
#include "watchedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// The name server line of the signed-in state; publicLine is that of the signed-out state.
// Brushing ends the file with one or the other.
const QString local = QStringLiteral("nameserver 127.0.0.1");
const QString publicLine = QStringLiteral("nameserver 8.8.8.8");
// A search line, a name server of the local network, and an options line with two spaces before its value.
const QByteArray threeLines = "search example.lan\nnameserver 192.168.1.1\noptions  timeout:2\n";

// The marker text keeps a missing file apart from an empty one, so a comparison with expected
// content also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Writes in place: an existing file is truncated and not replaced, and a symbolic link would be
// followed to its target. The return type has to be void because the check macros return without a
// value on failure.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Replaces the whole settings file, and an empty value leaves none, as on a fresh installation. It
// has to be called before the checker is constructed, since the flag decides what the constructor
// writes.
void storeFlag(const QString &value)
{
    QFile::remove(SettingsFile::path());
    if (value.isEmpty())
        return;
    QFile file(SettingsFile::path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[CONTROL]\nDNS=" + value.toLatin1() + "\n");
}

// True only for exit code 0; a program that crashes or cannot be started gives a negative code and
// so false.
bool run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments) == 0;
}
} // namespace

class TestCheckerDNS : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void brushing_data();
    void brushing();
    void startBringsTheFileIntoTheStoredState_data();
    void startBringsTheFileIntoTheStoredState();
    void loginAndLogoutRewriteTheFileAndAreKept();
    void outsideChangeIsUndoneAtOnce_data();
    void outsideChangeIsUndoneAtOnce();
    void symbolicLinkBecomesARegularFileAndItsTargetIsLeftAlone();
    void failedWriteLeavesTheOldContent();
    void daemonLinkOf_data();
    void daemonLinkOf();
    void daemonLinkIsKeptWhileTheDaemonCarriesTheTakeover();

private:
    QString path() const { return dir->filePath(QStringLiteral("resolv.conf")); }
    QStringList strayFiles() const;

    QTemporaryDir *dir = nullptr;
    CheckerDNS *checker = nullptr;
    QStringList logged;
    // Not empty only while a file system may be mounted over the temporary directory; it tells
    // cleanup() that an unmount is due.
    QString mountPoint;
};

void TestCheckerDNS::initTestCase()
{
    categorylog::record("CHECKERDNS", &logged);
}

// Without a settings file a checker starts signed out, which is the state for each test that
// stores no flag itself.
void TestCheckerDNS::init()
{
    QFile::remove(SettingsFile::path());
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    logged.clear();
}

// Runs after a failed test too, so it also has to undo a half-finished one. The order matters: the
// checker stops watching before its file is taken away, and the unmount comes before the directory
// is deleted, since a mount point cannot be removed. Deleting a null checker is harmless for tests
// that made none.
void TestCheckerDNS::cleanup()
{
    delete checker;
    checker = nullptr;
    if (!mountPoint.isEmpty()) {
        run(QStringLiteral("umount"), {mountPoint});
        mountPoint.clear();
    }
    delete dir;
    dir = nullptr;
}

// Lists whatever else lies beside the file, including hidden files and dangling links, so a
// temporary file left by a rewrite would show. The filler of the full disk test is left out; other
// helper files appear and have to be expected by name.
QStringList TestCheckerDNS::strayFiles() const
{
    QStringList names =
        QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(QStringLiteral("resolv.conf"));
    names.removeAll(QStringLiteral("filler"));
    return names;
}

// The rows fix the rules line by line. White space at both ends goes and each run inside becomes
// one space, so "\toptions\t\tndots:2   edns0 " turns into "options ndots:2 edns0". Lines then
// empty or starting with nameserver are dropped, the rest keep their order, and the state's own
// name server line is added last.
void TestCheckerDNS::brushing_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QStringList>("expected");

    const QStringList three = resolvconf::splitLines(QString::fromLatin1(threeLines));
    QTest::newRow("signed in") << three << true
                               << QStringList{"search example.lan", "options timeout:2", "nameserver 127.0.0.1"};
    QTest::newRow("signed out") << three << false
                                << QStringList{"search example.lan", "options timeout:2", "nameserver 8.8.8.8"};
    QTest::newRow("indented name server")
        << QStringList{"  \tnameserver 10.0.0.1", "domain lan"} << true << QStringList{"domain lan", local};
    QTest::newRow("tabs and runs of spaces inside kept lines")
        << QStringList{"\toptions\t\tndots:2   edns0 ", "search  a  b"} << false
        << QStringList{"options ndots:2 edns0", "search a b", publicLine};
    // The match respects case, so only the lower-case line is taken out.
    QTest::newRow("capital Nameserver survives") << QStringList{"Nameserver 10.0.0.1", "nameserver 10.0.0.2"} << true
                                                 << QStringList{"Nameserver 10.0.0.1", local};
    // The match is on the beginning of the line and not on a whole word, so an address run
    // together with the keyword goes, and so does "nameservers".
    QTest::newRow("any line starting with the word goes")
        << QStringList{"nameserver", "nameserver127.0.0.9", "nameservers are below"} << true << QStringList{local};
    QTest::newRow("comments survive, blank lines go") << QStringList{"# managed by hand", "", "   ", "\t", "; old", ""}
                                                      << true << QStringList{"# managed by hand", "; old", local};
    // A carriage return counts as white space at the end, so files with CRLF line ends come out
    // with plain ones.
    QTest::newRow("carriage returns") << QStringList{"search lan\r", "nameserver 10.0.0.1\r"} << true
                                      << QStringList{"search lan", local};
    // No lines in still means one line out: the result always names a server.
    QTest::newRow("missing file") << QStringList{} << false << QStringList{publicLine};
}

void TestCheckerDNS::brushing()
{
    QFETCH(QStringList, lines);
    QFETCH(bool, signedIn);
    QFETCH(QStringList, expected);
    QCOMPARE(resolvconf::brushLines(lines, signedIn), expected);
}

// An empty stored value stands for no settings file at all. It must give the same result as a
// stored "false": the public name server.
void TestCheckerDNS::startBringsTheFileIntoTheStoredState_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("fresh installation") << QString() << true
                                        << QByteArray("search example.lan\noptions timeout:2\n"
                                                      "nameserver 8.8.8.8\n");
    QTest::newRow("stored signed in") << "true" << true
                                      << QByteArray("search example.lan\noptions timeout:2\n"
                                                    "nameserver 127.0.0.1\n");
    QTest::newRow("stored signed out") << "false" << true
                                       << QByteArray("search example.lan\noptions timeout:2\n"
                                                     "nameserver 8.8.8.8\n");
    QTest::newRow("missing file, signed in") << "true" << false << QByteArray("nameserver 127.0.0.1\n");
    QTest::newRow("missing file, signed out") << QString() << false << QByteArray("nameserver 8.8.8.8\n");
}

void TestCheckerDNS::startBringsTheFileIntoTheStoredState()
{
    QFETCH(QString, stored);
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, expected);
    storeFlag(stored);
    if (fileExists)
        writeFile(path(), threeLines);

    // The comparison follows without running the event loop, so the rewrite has to be complete
    // when the constructor returns.
    checker = new CheckerDNS(path());
    QCOMPARE(readFile(path()), expected);
    const QFileInfo info(path());
    QVERIFY(info.isFile() && !info.isSymLink());
    // Qt keeps one hex digit each for owner, current user, group and others, so the mask covers
    // the read, write and execute bits of all four. Expected is mode 0644; the User flags hold
    // because the user running the test can read and write the file.
    QCOMPARE(info.permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                                              QFile::ReadGroup | QFile::ReadOther);
    QCOMPARE(strayFiles(), QStringList());
    QCOMPARE(logged, QStringList{"CREATE"});
}

void TestCheckerDNS::loginAndLogoutRewriteTheFileAndAreKept()
{
    writeFile(path(), threeLines);
    checker = new CheckerDNS(path());

    checker->slotLogin();
    QCOMPARE(readFile(path()), QByteArray("search example.lan\noptions timeout:2\nnameserver 127.0.0.1\n"));
    {
        QSettings other(SettingsFile::path(), QSettings::IniFormat);
        // The state is stored as the text "true" under the same key that storeFlag() writes, so it
        // is on record as soon as the slot has returned.
        QCOMPARE(other.value("CONTROL/DNS").toString(), QStringLiteral("true"));
    }

    // A restart keeps the state and puts the file back into it.
    delete checker;
    // Written while no checker exists. Nothing can react to this change, so the correct content
    // afterwards is the work of the next constructor and of the stored state alone.
    writeFile(path(), threeLines);
    checker = new CheckerDNS(path());
    QCOMPARE(readFile(path()), QByteArray("search example.lan\noptions timeout:2\nnameserver 127.0.0.1\n"));

    checker->slotLogout();
    QCOMPARE(readFile(path()), QByteArray("search example.lan\noptions timeout:2\nnameserver 8.8.8.8\n"));
    delete checker;
    // The file was already in its signed-out form, and a restart must leave it that way: brushing
    // a brushed file changes nothing.
    checker = new CheckerDNS(path());
    QCOMPARE(readFile(path()), QByteArray("search example.lan\noptions timeout:2\nnameserver 8.8.8.8\n"));
    QSettings other(SettingsFile::path(), QSettings::IniFormat);
    QCOMPARE(other.value("CONTROL/DNS").toString(), QStringLiteral("false"));
}

void TestCheckerDNS::outsideChangeIsUndoneAtOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("replaced by rename, as a network manager does") << "rename";
    QTest::newRow("edited in place") << "in place";
    QTest::newRow("deleted") << "delete";
    QTest::newRow("replaced by a symbolic link") << "symlink";
}

void TestCheckerDNS::outsideChangeIsUndoneAtOnce()
{
    QFETCH(QString, how);
    storeFlag(QStringLiteral("true"));
    checker = new CheckerDNS(path());
    const QString target = dir->filePath(QStringLiteral("stub"));
    writeFile(target, "search stub\nnameserver 127.0.0.53\n");

    // Twice: the watch must be in place again after each rewrite.
    for (int round = 0; round < 2; ++round) {
        // The round number makes the second expectation differ from the first, so a file left over
        // from round 0 cannot satisfy the check of round 1.
        const QByteArray theirs = "search office" + QByteArray::number(round) + "\nnameserver 10.1.1.1\n";
        QByteArray expected = "search office" + QByteArray::number(round) + "\nnameserver 127.0.0.1\n";
        if (how == "rename") {
            writeFile(path() + ".new", theirs);
            QCOMPARE(std::rename(QFile::encodeName(path() + ".new").constData(), QFile::encodeName(path()).constData()),
                     0);
        } else if (how == "in place") {
            writeFile(path(), theirs);
        } else if (how == "delete") {
            QVERIFY(QFile::remove(path()));
            // With the file gone there are no lines to carry over, and only the name server line
            // is left.
            expected = "nameserver 127.0.0.1\n";
        } else {
            QFile::remove(path() + ".link");
            QVERIFY(QFile::link(target, path() + ".link"));
            QCOMPARE(
                std::rename(QFile::encodeName(path() + ".link").constData(), QFile::encodeName(path()).constData()), 0);
            // The search line comes from the link's target: the link is read through, then
            // replaced by a regular file with the brushed text.
            expected = "search stub\nnameserver 127.0.0.1\n";
        }
        QTRY_COMPARE_WITH_TIMEOUT(readFile(path()), expected, 20000);
        QVERIFY(!QFileInfo(path()).isSymLink());
    }
    // Shows that the repair replaced the link itself. Writing through it would have changed this
    // file.
    QCOMPARE(readFile(target), QByteArray("search stub\nnameserver 127.0.0.53\n"));
    // Four kinds of change, two rounds each, and still only the entry from construction:
    // successful repairs are not logged.
    QCOMPARE(logged, QStringList{"CREATE"});
}

// The same rule at start as after an outside change: the content is taken from the target, and the
// new file takes the place of the link.
void TestCheckerDNS::symbolicLinkBecomesARegularFileAndItsTargetIsLeftAlone()
{
    const QString target = dir->filePath(QStringLiteral("stub"));
    writeFile(target, threeLines);
    QVERIFY(QFile::link(target, path()));
    checker = new CheckerDNS(path());
    QVERIFY(!QFileInfo(path()).isSymLink());
    QCOMPARE(readFile(path()), QByteArray("search example.lan\noptions timeout:2\nnameserver 8.8.8.8\n"));
    QCOMPARE(readFile(target), threeLines);
}

void TestCheckerDNS::failedWriteLeavesTheOldContent()
{
    REQUIRE_SANDBOX();
    // A full file system: the new file cannot be written whole, so it must not replace the old one.
    mountPoint = dir->path();
    // From here on path() lies on the small file system, because it was mounted over the temporary
    // directory.
    QVERIFY(run(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=64k", "dnsagent-test", mountPoint}));
    // Brushing keeps comment lines, so the long one makes the replacement need about 2 KB as well,
    // which the full file system cannot give.
    QByteArray old = "search example.lan\nnameserver 192.168.1.1\n# " + QByteArray(2000, 'x') + "\n";
    writeFile(path(), old);
    // The copy has no size limit and ends with an error once the space is used up. That is the
    // aim, so the result is not checked.
    run(QStringLiteral("dd"),
        {"if=/dev/zero", "of=" + dir->filePath(QStringLiteral("filler")), "bs=4k", "status=none"});

    checker = new CheckerDNS(path());
    QCOMPARE(readFile(path()), old);
    // The failed attempt must also clear away its own unfinished file.
    QCOMPARE(strayFiles(), QStringList());
    QCOMPARE(logged.size(), 2);
    QVERIFY2(logged.first().startsWith(QStringLiteral("Unable to write ") + path()), qPrintable(logged.first()));

    // The watch is armed all the same: once there is room, the next change is undone.
    QVERIFY(QFile::remove(dir->filePath(QStringLiteral("filler"))));
    writeFile(path(), "search later\nnameserver 10.1.1.1\n");
    // No flag was stored, so the repair uses the public name server. It shows that a failure at
    // the start does not switch off the watching.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path()), QByteArray("search later\nnameserver 8.8.8.8\n"), 20000);
}

// A noted target counts only if it leads to one of the resolver daemon's own files. It is returned
// as it was noted, relative or absolute, so the link can be made again in its original form.
void TestCheckerDNS::daemonLinkOf_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("noted");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the stub, relative") << "/etc/resolv.conf"
                                        << "../run/systemd/resolve/stub-resolv.conf"
                                        << "../run/systemd/resolve/stub-resolv.conf";
    QTest::newRow("the stub, absolute") << "/etc/resolv.conf"
                                        << "/run/systemd/resolve/stub-resolv.conf"
                                        << "/run/systemd/resolve/stub-resolv.conf";
    QTest::newRow("the daemon's list of its servers") << "/etc/resolv.conf"
                                                      << "/run/systemd/resolve/resolv.conf"
                                                      << "/run/systemd/resolve/resolv.conf";
    QTest::newRow("the network manager's file") << "/etc/resolv.conf"
                                                << "/run/NetworkManager/resolv.conf" << QString();
    // Seen from /etc this leads to /tmp/run/systemd/resolve/stub-resolv.conf. It ends like the
    // real one, so comparing only the end of the path would accept it.
    QTest::newRow("a look-alike outside") << "/etc/resolv.conf"
                                          << "../tmp/run/systemd/resolve/stub-resolv.conf" << QString();
    QTest::newRow("no link was noted") << "/etc/resolv.conf" << QString() << QString();
}

void TestCheckerDNS::daemonLinkOf()
{
    QFETCH(QString, path);
    QFETCH(QString, noted);
    QFETCH(QString, expected);
    QCOMPARE(resolvconf::daemonLinkOf(path, noted), expected);
}

// Walks through the choice between link and file. With a note of the daemon's link, the link is
// used when signed in and the takeover is reported, or when signed out and the daemon is reported
// present; in the other combinations tested, a regular file is written.
void TestCheckerDNS::daemonLinkIsKeptWhileTheDaemonCarriesTheTakeover()
{
    // Installed over the resolver daemon's stub: the note is that link. The stub itself is not there (a
    // dangling link in the test), which shows that the link is left as a link and never read into a file.
    const QString stub = QStringLiteral("/run/systemd/resolve/stub-resolv.conf");
    const QString note = dir->filePath(QStringLiteral("note"));
    // The note is itself a symbolic link, and its target is the information. It can therefore
    // record a path that does not exist.
    QVERIFY(QFile::link(stub, note));
    storeFlag(QStringLiteral("true"));
    writeFile(path(), "nameserver 127.0.0.1\n");
    checker = new CheckerDNS(path(), nullptr, note);
    // The note alone changes nothing: until a takeover is reported, the file names the local
    // forwarder.
    QCOMPARE(readFile(path()), QByteArray("nameserver 127.0.0.1\n"));

    checker->slotResolvedTakeover(true);
    QCOMPARE(watchedfile::linkTarget(path()), stub);
    QCOMPARE(strayFiles(), QStringList{"note"});

    // Replaced by anyone: the link again.
    QVERIFY(QFile::remove(path()));
    writeFile(path(), "nameserver 10.1.1.1\n");
    QTRY_COMPARE_WITH_TIMEOUT(watchedfile::linkTarget(path()), stub, 20000);

    // The daemon no longer carries it: the file naming the forwarder, at once.
    checker->slotResolvedTakeover(false);
    QVERIFY(!QFileInfo(path()).isSymLink());
    QCOMPARE(readFile(path()), QByteArray("nameserver 127.0.0.1\n"));

    // Signed out: the file of the signed-out state while the daemon does not run; its own link while it runs,
    // since the daemon would take a file's name servers into its global scope.
    checker->slotResolvedTakeover(true);
    QVERIFY(QFileInfo(path()).isSymLink());
    checker->slotLogout();
    // The takeover was last reported as true, yet signing out brings back the file, since no
    // presence of the daemon has been reported.
    QVERIFY(!QFileInfo(path()).isSymLink());
    QCOMPARE(readFile(path()), QByteArray("nameserver 8.8.8.8\n"));
    checker->slotResolvedTakeover(true);
    // While signed out a reported takeover is not enough; only the presence report in the next
    // step brings the link back.
    QVERIFY(!QFileInfo(path()).isSymLink());
    checker->slotResolvedPresence(true);
    QCOMPARE(watchedfile::linkTarget(path()), stub);
    QVERIFY(QFile::remove(path()));
    writeFile(path(), "nameserver 10.1.1.1\n");
    QTRY_COMPARE_WITH_TIMEOUT(watchedfile::linkTarget(path()), stub, 20000);
    checker->slotResolvedPresence(false);
    QVERIFY(!QFileInfo(path()).isSymLink());
    QCOMPARE(readFile(path()), QByteArray("nameserver 8.8.8.8\n"));
    QCOMPARE(strayFiles(), QStringList{"note"});

    // Without a note of the daemon's link the file stays a file.
    delete checker;
    QVERIFY(QFile::remove(note));
    // A note that names another program's file is treated like no note, so the same login and
    // takeover as before now leave a regular file.
    QVERIFY(QFile::link(QStringLiteral("/run/NetworkManager/resolv.conf"), note));
    checker = new CheckerDNS(path(), nullptr, note);
    checker->slotLogin();
    checker->slotResolvedTakeover(true);
    QVERIFY(!QFileInfo(path()).isSymLink());
    QCOMPARE(readFile(path()), QByteArray("nameserver 127.0.0.1\n"));
    // None of the many changes between link and file in this test may have met a write failure.
    QCOMPARE(logged.filter("Unable").size(), 0);
}

QTEST_GUILESS_MAIN(TestCheckerDNS)
#include "tst_checkerdns.moc"
