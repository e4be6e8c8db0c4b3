/*
 * Tests the upkeep of two files: a sudoers file that ends with a rule for the program, and a
 * desktop entry that starts it. brushSudoers() is tested alone on lists of lines, then
 * CheckerAutostart runs on copies in a temporary directory. It works through file watches and a
 * visudo process, so the tests wait for results with a time limit. Permitted users come from the
 * service's settings file, which has to be written before a checker is made.
 */
#include "checkerautostart.h"
#include "sandboxguard.h"
#include "settingsfile.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString gui = QStringLiteral("dnsagentgui");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Removes the old file first, because the default mode is read-only and opening such a file for
// writing fails for an ordinary user.
void writeAll(const QString &path, const QByteArray &content,
              QFile::Permissions permissions = QFile::ReadOwner | QFile::ReadGroup)
{
    QFile::remove(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    file.setPermissions(permissions);
}

// The rules file is checked by visudo in a process of its own; a pass is over once that process is gone.
bool syntaxChecksDone(const CheckerAutostart &checker)
{
    // Finds the processes as children of the checker and keeps the event loop running meanwhile. A
    // checker that has not started one passes at once, so call this only after a pass has begun.
    return QTest::qWaitFor([&] { return checker.findChildren<QProcess *>().isEmpty(); }, 20000);
}

// A null value leaves no settings file at all, unlike an empty one, which writes an empty entry.
void setPermittedUsers(const QByteArray &value)
{
    QFile::remove(SettingsFile::path());
    if (value.isNull())
        return;
    QFile file(SettingsFile::path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[ACCESS]\nPERMITTED_USERS=\"" + value + "\"\n");
}
} // namespace

class TestCheckerAutostart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void brushing_data();
    void brushing();
    void secondPassChangesNoByte();
    void deletedEntryComesBack();
    void administratorsEditIsKeptWithTheRuleLast();
    void invalidPermittedUsersWriteNoRule();
    void fileThatSudoRejectsIsNeverWritten();

private:
    QString sudoers() const { return dir->path() + QStringLiteral("/sudoers"); }
    QString entry() const { return dir->path() + QStringLiteral("/autostart/dnsagentgui.desktop"); }

    QScopedPointer<QTemporaryDir> dir;
};

// A skip here skips the whole class, so init() never replaces the settings file of a real
// installation.
void TestCheckerAutostart::initTestCase()
{
    REQUIRE_SANDBOX();
}

void TestCheckerAutostart::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("autostart")));
    // Both names appear, in this order, at the start of the rule that the tests expect.
    setPermittedUsers("%sudo,alice");
}

void TestCheckerAutostart::brushing_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("after");

    const QString rule = QStringLiteral("%sudo ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui");
    // The rule goes below the include line as well: sudo applies the last matching entry, so a
    // rule higher up could be overruled.
    QTest::newRow("root rule and include")
        << "root ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\n"
        << rule << "root ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\n" + rule + "\n";
    // Any line holding the program's name goes, a comment too, so repeated passes do not pile up
    // copies.
    QTest::newRow("earlier copies and comments naming the program go")
        << "# dnsagentgui rule below\n%sudo ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui\nroot ALL=(ALL) ALL\n"
        << rule << "root ALL=(ALL) ALL\n" + rule + "\n";
    QTest::newRow("other letter case stays") << "# DNSAGENTGUI\n" << rule << "# DNSAGENTGUI\n" + rule + "\n";
    QTest::newRow("tabs and runs of blanks") << "\tDefaults  env_reset \n"
                                             << rule << "Defaults env_reset\n" + rule + "\n";
    // A line of blanks becomes empty but keeps its place, so the number of lines stays the same.
    QTest::newRow("blank lines kept") << "a\n\n  \nb\n" << rule << "a\n\n\nb\n" + rule + "\n";
    // A null rule still removes the old one and adds nothing.
    QTest::newRow("no permitted users: no rule") << "x\n%sudo ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui\n"
                                                 << QString() << "x\n";
    // The missing line feed is added, and no empty line appears after b.
    QTest::newRow("no final line feed") << "a\nb" << QString() << "a\nb\n";
}

void TestCheckerAutostart::brushing()
{
    QFETCH(QString, before);
    QFETCH(QString, rule);
    QFETCH(QString, after);
    const QStringList lines = autostart::brushSudoers(autostart::splitLines(before), gui, rule);
    QString text;
    for (const QString &line : lines)
        text += line + '\n';
    QCOMPARE(text, after);
}

void TestCheckerAutostart::secondPassChangesNoByte()
{
    writeAll(sudoers(), "root ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\n");
    CheckerAutostart checker(gui, dir->path() + "/autostart", sudoers());
    const QByteArray expected = "root ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\n"
                                "%sudo,alice ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui\n";
    QTRY_COMPARE_WITH_TIMEOUT(readAll(sudoers()), expected, 20000);
    // The user bits depend on who runs the test, so they are masked out. The rest must still be
    // 0440 although the content was replaced.
    QCOMPARE(QFile::permissions(sudoers()) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::ReadGroup);
    // Asks for another pass over a finished file; the rule must be neither doubled nor moved.
    checker.setAutostart(true);
    QVERIFY(syntaxChecksDone(checker));
    QCOMPARE(readAll(sudoers()), expected);

    QProcess visudo;
    // Checks the finished file with visudo itself, apart from the checker's own check.
    visudo.start("visudo", {"-c", "-f", sudoers()});
    QVERIFY(visudo.waitForFinished());
    QCOMPARE(visudo.exitCode(), 0);
    QCOMPARE(readAll(entry()), QByteArray("[Desktop Entry]\nType=Application\nName=dnsagentgui\n"
                                          "Exec=/usr/bin/dnsagentgui\n"));
}

void TestCheckerAutostart::deletedEntryComesBack()
{
    writeAll(sudoers(), "root ALL=(ALL:ALL) ALL\n");
    CheckerAutostart checker(gui, dir->path() + "/autostart", sudoers());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(entry()), 20000);
    QFile::remove(entry());
    // Four line feeds mean that the whole entry is back, not just a file that has been created and
    // is still empty.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(entry()).count('\n'), 4, 20000);
    // And again: the watch was put back.
    writeAll(entry(), "[Desktop Entry]\nType=Application\nName=other\nExec=/bin/false\n");
    QTRY_VERIFY_WITH_TIMEOUT(readAll(entry()).contains("Exec=/usr/bin/dnsagentgui\n"), 20000);
}

void TestCheckerAutostart::administratorsEditIsKeptWithTheRuleLast()
{
    writeAll(sudoers(), "root ALL=(ALL:ALL) ALL\n");
    CheckerAutostart checker(gui, dir->path() + "/autostart", sudoers());
    QTRY_VERIFY_WITH_TIMEOUT(readAll(sudoers()).endsWith("/usr/sbin/dnsagentgui\n"), 20000);
    // The new line lands below our rule and holds a tab and a run of blanks. The pass has to keep
    // it, reduce both to single blanks and move the rule to the end again.
    QByteArray edited = readAll(sudoers()) + "bob\tALL=(ALL)   ALL\n";
    writeAll(sudoers(), edited);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(sudoers()),
                              QByteArray("root ALL=(ALL:ALL) ALL\nbob ALL=(ALL) ALL\n"
                                         "%sudo,alice ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui\n"),
                              20000);
}

void TestCheckerAutostart::invalidPermittedUsersWriteNoRule()
{
    // In sudoers ALL matches every user, so it is refused as a name, and the rule already in the
    // file has to go as well.
    setPermittedUsers("ALL");
    writeAll(sudoers(), "root ALL=(ALL:ALL) ALL\n%sudo ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui\n");
    CheckerAutostart checker(gui, dir->path() + "/autostart", sudoers());
    QTRY_COMPARE_WITH_TIMEOUT(readAll(sudoers()), QByteArray("root ALL=(ALL:ALL) ALL\n"), 20000);
}

void TestCheckerAutostart::fileThatSudoRejectsIsNeverWritten()
{
    const QByteArray broken = "root ALL=(ALL:ALL) ALL\nthis is ( not a rule\n";
    writeAll(sudoers(), broken);
    CheckerAutostart checker(gui, dir->path() + "/autostart", sudoers());
    // The entry shows that the pass has begun. Only then does waiting for the syntax check say
    // anything about the sudoers file.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(entry()), 20000);
    QVERIFY(syntaxChecksDone(checker));
    QCOMPARE(readAll(sudoers()), broken);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{"sudoers"}); // no candidate left behind
}

QTEST_GUILESS_MAIN(TestCheckerAutostart)
#include "tst_checkerautostart.moc"
