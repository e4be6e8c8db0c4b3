/*
 * Checks which local users the PERMITTED_USERS setting admits: how its text is split into accepted
 * and rejected entries, how it is read from the settings file, when the default is written, and
 * how a uid is matched against the entries. The tests are tables, where a _data function supplies
 * the rows and the test of the same name runs once per row. init() removes the settings file ahead
 * of each row. The matching test also needs accounts, which it adds once to the sandbox's copy of
 * /etc.
 */
#include "permittedusers.h"
#include "sandboxguard.h"
#include "settingsfile.h"

#include <QFile>
#include <QtTest>

#include <sys/stat.h>

namespace {
// The first three ids must agree with the account lines that permits() appends, and the last must
// stay out of them.
constexpr uid_t kid = 4242;       // in no group but its own
constexpr uid_t parentUid = 4243; // supplementary member of the group "family"
constexpr uid_t guest = 4244;     // primary group "family"
constexpr uid_t noAccount = 4299; // no entry in the user database

// Creates the file if it is missing. A failing QVERIFY marks the test as failed but returns from
// this helper only, so the caller runs on. The file is flushed and closed on return, and may be
// read at once.
void append(const QString &path, const QByteArray &lines)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write(lines);
}
} // namespace

class TestPermittedUsers : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void parse_data();
    void parse();
    void readsTheSetting_data();
    void readsTheSetting();
    void defaultWrittenOnlyWhenAbsent_data();
    void defaultWrittenOnlyWhenAbsent();
    void permits_data();
    void permits();
};

void TestPermittedUsers::init()
{
    // There may be no file to remove, so the result is not looked at.
    QFile::remove(SettingsFile::path());
}

void TestPermittedUsers::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("rejected");
    QTest::newRow("default") << permittedusers::defaultValue << QStringList{"%sudo", "%wheel"} << QStringList{};
    // The blanks around an entry are trimmed, and dots, underscores, hyphens, digits and a closing
    // $ are accepted in names.
    QTest::newRow("names and groups, blanks around commas")
        << " alice, %staff ,bob.smith,_svc-1,host$ " << QStringList{"alice", "%staff", "bob.smith", "_svc-1", "host$"}
        << QStringList{};
    QTest::newRow("empty: root only") << "" << QStringList{} << QStringList{};
    // Pieces that are empty after trimming are skipped, not reported as rejected.
    QTest::newRow("only commas") << " , ,," << QStringList{} << QStringList{};
    // ALL and ADMINS are rejected in the next row, so it is not the capital letter as such that
    // rules an entry out.
    QTest::newRow("mixed case is a name") << "Alice" << QStringList{"Alice"} << QStringList{};
    // Sudoers would read these as everyone, an alias, a negation, numeric ids or several words.
    QTest::newRow("sudoers syntax beyond names")
        << "ALL,%ALL,ADMINS,!alice,#1000,%#27,+netgroup,\"alice\",alice bob,al=ce,%,alice\nALL ALL=(ALL) ALL"
        << QStringList{}
        << QStringList{"ALL",       "%ALL",      "ADMINS",    "!alice", "#1000", "%#27",
                       "+netgroup", "\"alice\"", "alice bob", "al=ce",  "%",     "alice\nALL ALL=(ALL) ALL"};
    // A rejected entry does not spoil the list: its neighbours still count.
    QTest::newRow("valid entries kept beside rejected ones")
        << "alice,ALL,%staff" << QStringList{"alice", "%staff"} << QStringList{"ALL"};
}

void TestPermittedUsers::parse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, rejected);
    const permittedusers::List list = permittedusers::parse(text);
    QCOMPARE(list.entries, entries);
    QCOMPARE(list.rejected, rejected);
}

void TestPermittedUsers::readsTheSetting_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("entries");
    // A null array means that no file is written, which differs from a file with an empty value.
    QTest::newRow("no settings file") << QByteArray() << QStringList{"%sudo", "%wheel"};
    QTest::newRow("key absent") << QByteArray("[CONTROL]\nDNS=true\n") << QStringList{"%sudo", "%wheel"};
    // A key that is present but empty gives an empty list. Falling back to the default here would
    // admit groups the administrator had taken out.
    QTest::newRow("empty value: root only") << QByteArray("[ACCESS]\nPERMITTED_USERS=\n") << QStringList{};
    QTest::newRow("one user") << QByteArray("[ACCESS]\nPERMITTED_USERS=alice\n") << QStringList{"alice"};
    // In its INI format QSettings reads an unquoted value with commas as a list of strings and a
    // quoted one as a single string. This row and the next must come out the same.
    QTest::newRow("unquoted list, as an administrator writes it")
        << QByteArray("[ACCESS]\nPERMITTED_USERS=alice, %staff\n") << QStringList{"alice", "%staff"};
    QTest::newRow("quoted list, as the settings class writes it")
        << QByteArray("[ACCESS]\nPERMITTED_USERS=\"alice,%staff\"\n") << QStringList{"alice", "%staff"};
}

void TestPermittedUsers::readsTheSetting()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, entries);
    if (!file.isNull())
        append(SettingsFile::path(), file);
    const permittedusers::List list = permittedusers::read();
    QCOMPARE(list.entries, entries);
    // The rows hold valid entries only, so a quote or blank left over from reading would show up
    // here.
    QCOMPARE(list.rejected, QStringList{});
}

void TestPermittedUsers::defaultWrittenOnlyWhenAbsent_data()
{
    QTest::addColumn<QByteArray>("file"); // null: no file
    QTest::addColumn<QByteArray>("expected");
    // Compared byte for byte, so the default has to be written without quotes, with a blank after
    // the comma.
    const QByteArray withDefault("[ACCESS]\nPERMITTED_USERS=%sudo, %wheel\n");
    QTest::newRow("no file") << QByteArray() << withDefault;
    // The new group is expected ahead of the existing one with an empty line between them, and the
    // old content must survive.
    QTest::newRow("other groups only") << QByteArray("[CONTROL]\nDNS=true\n")
                                       << QByteArray(
                                              "[ACCESS]\nPERMITTED_USERS=%sudo, %wheel\n\n[CONTROL]\nDNS=true\n");
    QTest::newRow("empty value: root only, kept")
        << QByteArray("[ACCESS]\nPERMITTED_USERS=\n") << QByteArray("[ACCESS]\nPERMITTED_USERS=\n");
    QTest::newRow("an administrator's list, kept")
        << QByteArray("[ACCESS]\nPERMITTED_USERS=alice\n") << QByteArray("[ACCESS]\nPERMITTED_USERS=alice\n");
}

void TestPermittedUsers::defaultWrittenOnlyWhenAbsent()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, expected);
    if (!file.isNull())
        append(SettingsFile::path(), file);
    // True is also expected when there was nothing to write, as in the two rows whose value is
    // kept.
    QVERIFY(permittedusers::writeDefaultIfMissing());
    QFile written(SettingsFile::path());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), expected);
    // Read back as the default it stands for.
    if (file.isNull())
        QCOMPARE(permittedusers::read().entries, (QStringList{"%sudo", "%wheel"}));
}

void TestPermittedUsers::permits_data()
{
    QTest::addColumn<uid_t>("uid");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("permitted");
    // Uid 0 is permitted without being listed, so an empty list cannot shut root out.
    QTest::newRow("root with an empty list") << uid_t(0) << QStringList{} << true;
    QTest::newRow("user with an empty list") << kid << QStringList{} << false;
    QTest::newRow("user named") << kid << QStringList{"alice", "dnsagentkid"} << true;
    // One name is a character longer than the account's and the other a character shorter, so a
    // comparison by prefix would fail this row.
    QTest::newRow("other user named") << kid << QStringList{"dnsagentkid2", "dnsagentki"} << false;
    QTest::newRow("supplementary member of a group") << parentUid << QStringList{"%family"} << true;
    // The account is not named in the group's member list; it belongs through the group id in its
    // passwd entry.
    QTest::newRow("primary group") << guest << QStringList{"%family"} << true;
    QTest::newRow("not a member") << kid << QStringList{"%family"} << false;
    QTest::newRow("group that does not exist") << kid << QStringList{"%nosuchgroup", "%wheel"} << false;
    // Without an account there is no name or group to compare, and the answer must be no.
    QTest::newRow("uid without an account") << noAccount << QStringList{"%family", "%sudo"} << false;
}

void TestPermittedUsers::permits()
{
    REQUIRE_SANDBOX();
    // The accounts go into the sandbox's private /etc only.
    static bool accountsAdded = false;
    if (!accountsAdded) {
        struct stat system
        {
        }, copy{};
        QCOMPARE(stat("/etc/passwd", &system), 0);
        QCOMPARE(stat(qgetenv("DNSAGENT_SANDBOX_ETC") + "/passwd", &copy), 0);
        // The same device and inode mean that /etc/passwd is the sandbox's copy. Otherwise the
        // test stops here, before it could change the machine's own accounts.
        QVERIFY(system.st_dev == copy.st_dev && system.st_ino == copy.st_ino);
        // The fourth field is the primary group: 4250, the id of "family", for the guest, and a
        // group of their own for the other two.
        append(QStringLiteral("/etc/passwd"), "dnsagentkid:x:4242:4242::/nonexistent:/usr/sbin/nologin\n"
                                              "dnsagentparent:x:4243:4243::/nonexistent:/usr/sbin/nologin\n"
                                              "dnsagentguest:x:4244:4250::/nonexistent:/usr/sbin/nologin\n");
        // The parent account comes second in the member list, so looking at the first member alone
        // would miss it.
        append(QStringLiteral("/etc/group"), "dnsagentkid:x:4242:\ndnsagentparent:x:4243:\n"
                                             "family:x:4250:someone,dnsagentparent\n");
        accountsAdded = true;
    }
    QFETCH(uid_t, uid);
    QFETCH(QStringList, entries);
    QFETCH(bool, permitted);
    QCOMPARE(permittedusers::permits(entries, uid), permitted);
}

QTEST_GUILESS_MAIN(TestPermittedUsers)
#include "tst_permittedusers.moc"
