/*
 * Checks that the uid, token and profile id are kept in the settings file: a setter has stored its
 * value when it returns, a getter sees what another program wrote, damaged values read as
 * defaults, and a failed write is both returned and logged. init() removes the file before each
 * test and data row, so they start from the defaults. writeFile() plays the other program, and a
 * separate QSettings object or plain file reads check the result without going through UserData.
 */
#include "readonlydir.h"
#include "settingsfile.h"
#include "userdata.h"

#include <QFile>
#include <QSettings>
#include <QtTest>

class TestUserData : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void freshInstallationHasDefaults();
    void largestTokenRoundTripsAsTenDigits();
    void valueIsInTheFileWhenTheSetterReturns();
    void tokenWrittenByAnotherProgramTagsTheNextRead_data();
    void tokenWrittenByAnotherProgramTagsTheNextRead();
    void damagedTokenReadsAsZero();
    void damagedUidReadsAsNone();
    void fileIsPrivateToItsOwner();
    void failedWriteIsReportedAndLogged_data();
    void failedWriteIsReportedAndLogged();

private:
    static void writeFile(const QByteArray &content, bool inPlace);
};

void TestUserData::init()
{
    QFile::remove(SettingsFile::path());
}

void TestUserData::freshInstallationHasDefaults()
{
    QCOMPARE(UserData::getUID(), QString());
    // Zero stands for "no token", so a stored zero and a missing one look alike to the caller.
    QCOMPARE(UserData::getToken(), 0u);
    QCOMPARE(UserData::getProfileID(), QString());
}

void TestUserData::largestTokenRoundTripsAsTenDigits()
{
    // The largest 32-bit unsigned value. Passing through a signed 32-bit integer on the way would
    // turn it into -1.
    UserData::setToken(4294967295u);
    QCOMPARE(UserData::getToken(), 4294967295u);
    QFile file(SettingsFile::path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("TOKEN=4294967295\n"));
}

void TestUserData::valueIsInTheFileWhenTheSetterReturns()
{
    UserData::setUID(QStringLiteral("c0ffee-ид"));
    UserData::setToken(12345);
    UserData::setProfileID(QStringLiteral("77"));
    // Read back by a separate settings object, as another process would.
    QSettings other(SettingsFile::path(), QSettings::IniFormat);
    // Without a codec QSettings takes raw bytes beyond ASCII in an INI file for Latin-1, and the
    // two Cyrillic letters would come back garbled.
    other.setIniCodec("UTF-8");
    QCOMPARE(other.value("USER/UID").toString(), QStringLiteral("c0ffee-ид"));
    QCOMPARE(other.value("USER/TOKEN").toString(), QStringLiteral("12345"));
    QCOMPARE(other.value("USER/PROFILEID").toString(), QStringLiteral("77"));
}

void TestUserData::tokenWrittenByAnotherProgramTagsTheNextRead_data()
{
    QTest::addColumn<bool>("inPlace");
    // A rename puts a new file under the old path, while rewriting keeps the same file. A reader
    // that notices just one of these changes fails the other row.
    QTest::newRow("replaced by rename") << false;
    QTest::newRow("rewritten in place") << true;
}

void TestUserData::tokenWrittenByAnotherProgramTagsTheNextRead()
{
    QFETCH(bool, inPlace);
    UserData::setToken(1);
    QCOMPARE(UserData::getToken(), 1u);
    // Many changes in a row, well within one tick of the file system's clock: every one is seen. (The
    // settings layer itself tells contents apart by size and time stamp, hence the growing lengths.)
    for (unsigned int token : {22u, 333u, 4444u, 55555u, 666666u, 7777777u, 88888888u, 999999999u, 4294967295u}) {
        writeFile("[USER]\nTOKEN=" + QByteArray::number(token) + "\n", inPlace);
        QCOMPARE(UserData::getToken(), token);
    }
    QFile::remove(SettingsFile::path());
    // With the file gone the getter must fall back to zero and not repeat the last token it read.
    QCOMPARE(UserData::getToken(), 0u);
}

void TestUserData::damagedTokenReadsAsZero()
{
    writeFile("[USER]\nTOKEN=not-a-number\n", false);
    QCOMPARE(UserData::getToken(), 0u);
    // One more than the largest 32-bit value.
    writeFile("[USER]\nTOKEN=4294967296\n", false);
    QCOMPARE(UserData::getToken(), 0u);
    writeFile("\x01\x02garbage[[[\n", false);
    QCOMPARE(UserData::getToken(), 0u);
}

void TestUserData::damagedUidReadsAsNone()
{
    // As a broken server's answer was once stored: the next device check registers anew.
    writeFile("[USER]\nUID=" + QByteArray(100000, 'a') + "\nTOKEN=7\n", false);
    QCOMPARE(UserData::getUID(), QString());
    // The file holds a backslash and an n inside quotes, which the INI format decodes to a line
    // feed, so this uid contains a blank and a line feed.
    writeFile("[USER]\nUID=\"dev 1\\n\"\n", false);
    QCOMPARE(UserData::getUID(), QString());
    // An ordinary uid with hyphens still passes, so the check does not simply refuse whatever
    // another program wrote.
    writeFile("[USER]\nUID=3f2a9c0e-5b7d\n", false);
    QCOMPARE(UserData::getUID(), QStringLiteral("3f2a9c0e-5b7d"));
}

void TestUserData::fileIsPrivateToItsOwner()
{
    UserData::setUID(QStringLiteral("device"));
    // QFile reports the current user's rights next to the owner's, so those two flags are masked
    // out. What remains must be the owner's read and write, with nothing for group or others.
    QCOMPARE(QFile::permissions(SettingsFile::path()) & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
}

void TestUserData::failedWriteIsReportedAndLogged_data()
{
    QTest::addColumn<bool>("fileThere");
    QTest::newRow("the file there") << true;
    QTest::newRow("no file yet") << false;
}

void TestUserData::failedWriteIsReportedAndLogged()
{
    REQUIRE_SANDBOX(); // mounts over the test's own directory
    QFETCH(bool, fileThere);
    if (fileThere)
        QVERIFY(UserData::setUID(QStringLiteral("dev-1")) && UserData::setToken(7));
    {
        // Lives until the end of this block, and the writes after it rely on the directory being
        // writable again.
        const ReadOnlyDir readOnly(QCoreApplication::applicationDirPath());
        QVERIFY(readOnly.isActive());
        // Has to be announced before the call that logs it. QtTest fails the test if an announced
        // message does not come, so this also proves that the failure was logged.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^UID NOT STORED: .*settings.conf: .+"));
        QVERIFY(!UserData::setUID(QStringLiteral("dev-2")));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^TOKEN NOT STORED: "));
        QVERIFY(!UserData::setToken(8));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^PROFILEID NOT STORED: "));
        QVERIFY(!UserData::setProfileID(QStringLiteral("5")));
        // The getters must show what is in the file, not the values whose writing just failed.
        QCOMPARE(UserData::getUID(), fileThere ? QStringLiteral("dev-1") : QString());
        QCOMPARE(UserData::getToken(), fileThere ? 7u : 0u);
    }
    // Writable again: the next write stores its own value, and none of those that failed.
    QVERIFY(UserData::setToken(9));
    QCOMPARE(UserData::getToken(), 9u);
    QCOMPARE(UserData::getUID(), fileThere ? QStringLiteral("dev-1") : QString());
    QCOMPARE(UserData::getProfileID(), QString());
}

void TestUserData::writeFile(const QByteArray &content, bool inPlace)
{
    const QString path = SettingsFile::path();
    if (inPlace) {
        QFile file(path);
        // ReadWrite creates a missing file but does not empty an existing one, hence the resize to
        // zero before writing.
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.resize(0);
        file.write(content);
        return;
    }
    // The new file lies beside the old one because rename() works within a single file system.
    QFile file(path + ".new");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    // Closing flushes the buffered content; renamed earlier, the file could be seen empty.
    file.close();
    QVERIFY(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0);
}

QTEST_GUILESS_MAIN(TestUserData)
#include "tst_userdata.moc"
