/*
 * Tests that switch DNS over HTTPS off in Firefox and Chromium policy files and later restore what
 * was there. The first tests call add(), remove(), parseNote() and targets() on plain bytes and
 * paths; the Added record that add() fills is what lets remove() tell our changes from the
 * administrator's. The later ones run BrowserPolicies on real files below a temporary directory,
 * through its constructor, slotLogin() and slotLogout(). They share that directory, made anew for
 * each test, the settings file in it, and the list of captured log lines.
 */
#include "browserpolicies.h"
#include "categorylog.h"
#include "settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace browserpolicy;

namespace {
// Contents are compared as parsed objects, so key order and white space do not matter. Text that
// does not parse gives an empty object, equal to "{}", so a test that must tell these apart also
// checks the outcome or the raw bytes.
QJsonValue json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// A missing file reads as empty, the same as an empty one; tests that care about the difference
// ask QFileInfo::exists().
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent directories first. A failed check returns from this helper only: the test is
// marked as failed, but its body goes on.
void writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// The Firefox value sits two levels deep, so adding it may also create "policies"; the Chromium
// key is at the top level.
const QByteArray firefoxOff = R"({"policies": {"DNSOverHTTPS": {"Enabled": false, "Locked": true}}})";
const QByteArray chromiumOff = R"({"DnsOverHttpsMode": "off"})";
// A value, not a whole file: the tests put it behind the DNSOverHTTPS key.
const QByteArray adminDoH = R"({"Enabled": true, "ProviderURL": "https://doh.example.test/dns-query"})";
} // namespace

class TestBrowserPolicies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void addThenRemoveGivesBackTheFile_data();
    void addThenRemoveGivesBackTheFile();
    void unusableFileIsLeftAsItIs_data();
    void unusableFileIsLeftAsItIs();
    void addingAgainKeepsTheAdministratorsValue();
    void administratorsLaterValueStays();
    void noteReadsBackAndSkipsBrokenRecords();
    void targets_data();
    void targets();
    void signInAddsAndSignOutTakesOutOnlyOurs();
    void stateIsFollowedAtStart();
    void invalidFileIsLoggedOnceAndTheOthersAreWritten();
    void directoryThatCannotBeMadeIsLogged();
    void removalWithoutTheServiceUndoesEverything();

private:
    Locations locations() const;
    // One file holds both the signed-in state (CONTROL, DNS) and the note of what was added
    // (POLICIES, ADDED).
    QString note() const { return dir->filePath(QStringLiteral("settings.conf")); }
    QString firefoxSystem() const { return dir->filePath(QStringLiteral("etc/firefox/policies/policies.json")); }
    QString firefoxInstalled() const
    {
        return dir->filePath(QStringLiteral("usr/lib/firefox-esr/distribution/policies.json"));
    }
    QString chromium() const { return dir->filePath(QStringLiteral("etc/chromium/policies/managed/dnsagent.json")); }
    void storeSignedIn(bool signedIn);

    // Owned by the test class: made in init() and deleted in cleanup(), so no file passes from one
    // test to the next.
    QTemporaryDir *dir = nullptr;
    // The log recorder keeps the address of this list, so it is cleared between tests and never
    // replaced.
    QStringList lines;
};

// Registered once for the whole run; init() only empties the list.
void TestBrowserPolicies::initTestCase()
{
    categorylog::record("BROWSERPOLICIES", &lines);
}

void TestBrowserPolicies::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    // etc exists before the service runs, so that a test can see it survive when the directories
    // made below it are removed.
    QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("etc"))));
    lines.clear();
}

void TestBrowserPolicies::cleanup()
{
    delete dir;
    dir = nullptr;
}

// Each path points into the temporary directory, so the policies of the machine running the tests
// are not touched.
Locations TestBrowserPolicies::locations() const
{
    Locations where;
    where.firefoxSystem = firefoxSystem();
    where.firefoxInstalled = QStringList{firefoxInstalled()};
    where.chromium = QStringList{chromium()};
    return where;
}

// Stores the state that the constructor of BrowserPolicies follows, so it has to be called before
// the object is made.
void TestBrowserPolicies::storeSignedIn(bool signedIn)
{
    SettingsFile settings(note(), QStringLiteral("CONTROL"));
    settings.setValue(QStringLiteral("DNS"), signedIn);
    settings.commit();
}

void TestBrowserPolicies::addThenRemoveGivesBackTheFile_data()
{
    QTest::addColumn<bool>("chromiumKey");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("signedIn");
    QTest::addColumn<QByteArray>("after"); // empty: the file is removed

    // The file came from us alone, so taking the value out deletes it instead of leaving "{}".
    QTest::newRow("no file") << false << false << QByteArray() << firefoxOff << QByteArray();
    // White space alone counts as an empty object. The file was there before, so it stays, as
    // "{}".
    QTest::newRow("empty file") << false << true << QByteArray(" \n") << firefoxOff << QByteArray("{}");
    QTest::newRow("empty object") << false << true << QByteArray("{}") << firefoxOff << QByteArray("{}");
    QTest::newRow("other policies and keys")
        << false << true << QByteArray(R"({"policies": {"BlockAboutConfig": true}, "comment": [1, "x"]})")
        << QByteArray(R"({"policies": {"BlockAboutConfig": true, "DNSOverHTTPS": {"Enabled": false, "Locked": true}},
                         "comment": [1, "x"]})")
        << QByteArray(R"({"policies": {"BlockAboutConfig": true}, "comment": [1, "x"]})");
    // The empty "policies" was not made by add(), so remove() must not tidy it away.
    QTest::newRow("empty policies kept") << false << true << QByteArray(R"({"policies": {}})") << firefoxOff
                                         << QByteArray(R"({"policies": {}})");
    // Our value replaces the administrator's while signed in, and the old one comes back from the
    // Added record.
    QTest::newRow("administrator's own DNS over HTTPS")
        << false << true << QByteArray(R"({"policies": {"DNSOverHTTPS": )" + adminDoH + "}}") << firefoxOff
        << QByteArray(R"({"policies": {"DNSOverHTTPS": )" + adminDoH + "}}");
    // The value equals ours but was there first, so it has to survive the removal.
    QTest::newRow("administrator's identical value") << false << true << firefoxOff << firefoxOff << firefoxOff;
    QTest::newRow("own chromium file") << true << false << QByteArray() << chromiumOff << QByteArray();
    QTest::newRow("chromium file with other keys")
        << true << true << QByteArray(R"({"HomepageLocation": "https://example.test/", "DnsOverHttpsMode": "secure"})")
        << QByteArray(R"({"HomepageLocation": "https://example.test/", "DnsOverHttpsMode": "off"})")
        << QByteArray(R"({"HomepageLocation": "https://example.test/", "DnsOverHttpsMode": "secure"})");
}

void TestBrowserPolicies::addThenRemoveGivesBackTheFile()
{
    QFETCH(bool, chromiumKey);
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, signedIn);
    QFETCH(QByteArray, after);
    const Policy policy = chromiumKey ? chromiumPolicy() : firefoxPolicy();

    Added added;
    // A null pointer means that there is no file, which differs from a pointer to empty content.
    // The third argument is the record of an earlier pass, and here there is none.
    const Edit adding = add(fileExists ? &before : nullptr, policy, nullptr, &added);
    // Unchanged is right where the file already holds the value, as in the identical-value row;
    // the content on disk is then still "before".
    QVERIFY(adding.outcome == Edit::Write || adding.outcome == Edit::Unchanged);
    const QByteArray written = adding.outcome == Edit::Write ? adding.content : before;
    QCOMPARE(json(written), json(signedIn));
    QCOMPARE(added.createdFile, !fileExists);

    const Edit removing = remove(&written, policy, added);
    if (after.isEmpty()) {
        QCOMPARE(removing.outcome, Edit::Delete);
        return;
    }
    const QByteArray left = removing.outcome == Edit::Write ? removing.content : written;
    // Checked apart from the content: Delete or Invalid could come with empty content, which
    // json() would make equal to an expected "{}".
    QVERIFY(removing.outcome != Edit::Delete && removing.outcome != Edit::Invalid);
    QCOMPARE(json(left), json(after));
}

void TestBrowserPolicies::unusableFileIsLeftAsItIs_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("{\"policies\": {");
    QTest::newRow("comment") << QByteArray("// managed\n{}");
    // Valid JSON, but the root is no object, so there is nowhere to put a key.
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("string") << QByteArray("\"policies\"");
    // The root is usable, but "policies" on the way to the key is an array; replacing it would
    // lose what the administrator wrote.
    QTest::newRow("policies not an object") << QByteArray(R"({"policies": []})");
}

// Invalid has to come with an error text and no content, so there is nothing a caller could write
// over the file.
void TestBrowserPolicies::unusableFileIsLeftAsItIs()
{
    QFETCH(QByteArray, content);
    Added added;
    const Edit edit = add(&content, firefoxPolicy(), nullptr, &added);
    QCOMPARE(edit.outcome, Edit::Invalid);
    QVERIFY(!edit.error.isEmpty());
    QVERIFY(edit.content.isEmpty());
    QVERIFY(remove(&content, firefoxPolicy(), added).outcome != Edit::Write);
}

void TestBrowserPolicies::addingAgainKeepsTheAdministratorsValue()
{
    // A restart while signed in adds once more: our own value in the file must not become the one to restore.
    const QByteArray before = R"({"policies": {"DNSOverHTTPS": )" + adminDoH + "}}";
    Added first;
    const Edit adding = add(&before, firefoxPolicy(), nullptr, &first);
    QCOMPARE(adding.outcome, Edit::Write);
    Added second;
    // The file already holds our value, so nothing is written. The first record is passed in so
    // that its prior value is carried into the second; otherwise "Enabled": false would be taken
    // for the administrator's setting.
    QCOMPARE(add(&adding.content, firefoxPolicy(), &first, &second).outcome, Edit::Unchanged);
    QVERIFY(second.hadPrior);
    QCOMPARE(second.prior, json(adminDoH));
    const Edit removing = remove(&adding.content, firefoxPolicy(), second);
    QCOMPARE(json(removing.content), json(before));
}

void TestBrowserPolicies::administratorsLaterValueStays()
{
    Added added;
    const Edit adding = add(nullptr, firefoxPolicy(), nullptr, &added);
    const QByteArray edited = R"({"policies": {"DNSOverHTTPS": )" + adminDoH + "}}";
    // The record says that we made the file, but the value in it is no longer ours, so it is
    // neither removed nor deleted with the file.
    QCOMPARE(remove(&edited, firefoxPolicy(), added).outcome, Edit::Unchanged);
    // The key is already gone, and the policy beside it is not ours to touch.
    const QByteArray gone = R"({"policies": {"BlockAboutConfig": true}})";
    QCOMPARE(remove(&gone, firefoxPolicy(), added).outcome, Edit::Unchanged);
    QCOMPARE(remove(nullptr, firefoxPolicy(), added).outcome, Edit::Unchanged);
    Q_UNUSED(adding);
}

void TestBrowserPolicies::noteReadsBackAndSkipsBrokenRecords()
{
    Record record{QStringLiteral("/etc/firefox/policies/policies.json"), firefoxPolicy(), Added(), {"/etc/firefox"}};
    // One created level fits here because the key has a parent, "policies"; the broken records
    // below include a key that has none.
    record.added.createdLevels = 1;
    record.added.hadPrior = true;
    record.added.prior = json(adminDoH);
    const QVector<Record> read = parseNote(noteText({record}));
    QCOMPARE(read.size(), 1);
    QCOMPARE(read.first().path, record.path);
    QCOMPARE(read.first().policy.key, record.policy.key);
    QCOMPARE(read.first().policy.value, record.policy.value);
    QCOMPARE(read.first().added.createdLevels, 1);
    QCOMPARE(read.first().added.prior, record.added.prior);
    QCOMPARE(read.first().createdDirs, record.createdDirs);

    // In order: a relative path, an empty key, no value, one created level for a key of one part,
    // a good record, and a number in place of an object. Only /y.json may come through; one bad
    // record must not discard the rest.
    const QByteArray broken = R"([{"path": "relative.json", "key": ["a"], "value": 1},
                                  {"path": "/x.json", "key": [], "value": 1},
                                  {"path": "/x.json", "key": ["a"]},
                                  {"path": "/x.json", "key": ["a"], "value": 1, "createdLevels": 1},
                                  {"path": "/y.json", "key": ["a"], "value": 1}, 7])";
    const QVector<Record> kept = parseNote(broken);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().path, QStringLiteral("/y.json"));
    QVERIFY(parseNote("not json").isEmpty());
}

void TestBrowserPolicies::targets_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QStringList>("expected"); // path, then "+" when it is made if missing

    // The real system paths serve as strings only; which of them exist is decided by the
    // "existing" column.
    const Locations where = Locations::system();
    const QString system = where.firefoxSystem;
    const QString esr = where.firefoxInstalled.at(0);
    QStringList chromium;
    for (const QString &path : where.chromium)
        chromium << path + QStringLiteral("+");
    // With no Firefox file at all, the system file is the one to make; the installation's path is
    // not listed.
    QTest::newRow("nothing installed") << QStringList() << (QStringList{system + QStringLiteral("+")} + chromium);
    QTest::newRow("system file") << QStringList{system} << (QStringList{system + QStringLiteral("+")} + chromium);
    // The system file would hide the installation's own policies.
    QTest::newRow("installation's file") << QStringList{esr} << (QStringList{system, esr} + chromium);
}

void TestBrowserPolicies::targets()
{
    QFETCH(QStringList, existing);
    QFETCH(QStringList, expected);
    QStringList got;
    // The namespace has to be written out: inside this member function the plain name would find
    // the test method targets().
    for (const Target &target :
         browserpolicy::targets(Locations::system(), [&](const QString &path) { return existing.contains(path); }))
        got << target.path + (target.create ? QStringLiteral("+") : QString());
    QCOMPARE(got, expected);
}

void TestBrowserPolicies::signInAddsAndSignOutTakesOutOnlyOurs()
{
    const QByteArray admin = R"({"policies": {"BlockAboutConfig": true}})";
    writeFile(firefoxInstalled(), admin);
    BrowserPolicies policies(locations(), note());
    // With no signed-in state stored, the constructor alone must change nothing.
    QVERIFY(!QFileInfo::exists(firefoxSystem()));
    QCOMPARE(readFile(firefoxInstalled()), admin);

    policies.slotLogin();
    // The installation has a file of its own: the system file, which would hide it, is not made.
    QVERIFY(!QFileInfo::exists(firefoxSystem()));
    QCOMPARE(json(readFile(firefoxInstalled())),
             json(R"({"policies": {"BlockAboutConfig": true, "DNSOverHTTPS": {"Enabled": false, "Locked": true}}})"));
    QCOMPARE(json(readFile(chromium())), json(chromiumOff));
    for (const QString &path : {firefoxInstalled(), chromium()}) {
        const QFileInfo info(path);
        // The mask keeps the owner, user, group and other bits. The expected value is mode 0644,
        // and the user bits equal the owner bits because the test's own user owns the files. It
        // holds for the rewritten file and for the new one.
        QCOMPARE(int(info.permissions() & 0x7777), int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                       QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther));
    }
    policies.slotLogin(); // twice: nothing changes
    QCOMPARE(json(readFile(chromium())), json(chromiumOff));

    policies.slotLogout();
    QCOMPARE(json(readFile(firefoxInstalled())), json(admin));
    QVERIFY(!QFileInfo::exists(chromium()));
    // The directories made for our file are gone, the ones that were there stay.
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("etc/chromium"))));
    QVERIFY(QFileInfo::exists(dir->filePath(QStringLiteral("etc"))));
    // Once everything is taken out the note goes too, so a later start finds nothing to undo.
    QVERIFY(!SettingsFile(note(), QStringLiteral("POLICIES")).contains(QStringLiteral("ADDED")));
}

void TestBrowserPolicies::stateIsFollowedAtStart()
{
    storeSignedIn(true);
    {
        // No slot is called: the constructor acts on the stored state. The inner block ends this
        // instance before the state changes.
        BrowserPolicies policies(locations(), note());
        QCOMPARE(json(readFile(firefoxSystem())), json(firefoxOff));
    }
    // Signed out while the service was not running: the next start takes the policies out.
    storeSignedIn(false);
    // This object did not add the policies itself; it knows what to take out only from the note in
    // the settings file.
    BrowserPolicies policies(locations(), note());
    QVERIFY(!QFileInfo::exists(firefoxSystem()));
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("etc/firefox"))));
    QVERIFY(!QFileInfo::exists(chromium()));
}

void TestBrowserPolicies::invalidFileIsLoggedOnceAndTheOthersAreWritten()
{
    const QByteArray broken = "{\"policies\": {\"DNSOverHTTPS\": ";
    writeFile(firefoxSystem(), broken);
    BrowserPolicies policies(locations(), note());
    // Three passes meet the same broken file, yet a single log line is expected below.
    policies.slotLogin();
    policies.slotLogout();
    policies.slotLogin();
    // Compared byte for byte, since json() would turn broken text into an empty object.
    QCOMPARE(readFile(firefoxSystem()), broken);
    QCOMPARE(json(readFile(chromium())), json(chromiumOff));
    QStringList about = lines.filter(firefoxSystem());
    QCOMPARE(about.size(), 1);
    QVERIFY2(about.first().contains(QStringLiteral("not valid JSON")), qPrintable(about.first()));
    QVERIFY(about.first().endsWith(QStringLiteral("left as it is")));
}

void TestBrowserPolicies::directoryThatCannotBeMadeIsLogged()
{
    // Where the directory should be there is a file.
    writeFile(dir->filePath(QStringLiteral("etc/chromium")), "a file");
    BrowserPolicies policies(locations(), note());
    policies.slotLogin();
    // The failure at the Chromium path must not keep the Firefox policy from being written.
    QCOMPARE(json(readFile(firefoxSystem())), json(firefoxOff));
    QCOMPARE(lines.filter(QStringLiteral("Unable to make the directory")).size(), 1);
    // The file in the way is neither replaced nor removed.
    QCOMPARE(readFile(dir->filePath(QStringLiteral("etc/chromium"))), QByteArray("a file"));
    policies.slotLogout();
    QVERIFY(!QFileInfo::exists(firefoxSystem()));
}

void TestBrowserPolicies::removalWithoutTheServiceUndoesEverything()
{
    const QByteArray admin = R"({"policies": {"DNSOverHTTPS": )" + adminDoH + "}}";
    writeFile(firefoxSystem(), admin);
    {
        // The block destroys the service object with the policies still in place, so removeNoted()
        // has only the note to work from.
        BrowserPolicies policies(locations(), note());
        policies.slotLogin();
    }
    QCOMPARE(json(readFile(firefoxSystem())), json(firefoxOff));
    QVERIFY(BrowserPolicies::removeNoted(note()));
    QCOMPARE(json(readFile(firefoxSystem())), json(admin));
    QVERIFY(!QFileInfo::exists(chromium()));
    // A second call succeeds with nothing noted, and the check after it makes sure that the
    // restored administrator's value is not removed as ours.
    QVERIFY(BrowserPolicies::removeNoted(note())); // nothing left to do
    QCOMPARE(json(readFile(firefoxSystem())), json(admin));
}

QTEST_GUILESS_MAIN(TestBrowserPolicies)
#include "tst_browserpolicies.moc"
