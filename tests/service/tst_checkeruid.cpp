#include "checkeruid.h"
#include "logging.h"
#include "logline.h"
#include "readonlydir.h"
#include "sandboxguard.h"
#include "settingsfile.h"
#include "userdata.h"
#include "webapistandin.h"
#include "webclient.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

namespace {

const QByteArray storedIdentity = "[USER]\nUID=dev-1\nTOKEN=1001\nPROFILEID=5\n";
const QString registered = QStringLiteral("<registered>"); // a device the stand-in registered in this run
// Marks a row whose list of requests is not compared.
const QString anyMethods = QStringLiteral("<any>");

// alice has one device (dev-1) and room for two more; bob's password holds colons, ivan's colons and
// Cyrillic letters.
const char *baseConfig = R"({
  "accounts": {
    "alice@example.test": {"password": "s3cret", "profile_id": 77, "agent_limit": 3,
                           "devices": [{"uid": "dev-1", "token": 1001, "profile_id": 77}]},
    "bob@example.test": {"password": "pa:ss:", "profile_id": 12, "agent_limit": 1, "devices": []},
    "ivan@example.test": {"password": "Пароль:ёж 2", "profile_id": 31, "agent_limit": 1, "devices": []}
  },
  "next_token": 5000,
  "myip": "203.0.113.7"
})";

QJsonObject merged(QJsonObject base, const QJsonObject &extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().isObject() && base.value(it.key()).isObject())
            base[it.key()] = merged(base.value(it.key()).toObject(), it.value().toObject());
        else
            base[it.key()] = it.value();
    }
    return base;
}

// Text that does not parse as a JSON object counts as an empty one, so a typo in a row's JSON
// silently gives the plain base configuration.
QJsonObject config(const QByteArray &extra = "{}")
{
    return merged(QJsonDocument::fromJson(baseConfig).object(), QJsonDocument::fromJson(extra).object());
}

QByteArray userdata(const QByteArray &credentials)
{
    return credentials.toBase64();
}

// Replaces the settings file; empty content leaves no file at all, which is how a row asks for a
// device without an identity. A failed QVERIFY here marks the test as failed but returns only from
// this helper, so the caller goes on.
void writeSettings(const QByteArray &content)
{
    QFile::remove(SettingsFile::path());
    if (content.isEmpty())
        return;
    QFile file(SettingsFile::path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A login or key that is absent gives an empty array, so callers check for emptiness before taking
// an element.
QJsonArray devicesOf(const QJsonObject &state, const QString &login)
{
    return state[QLatin1String("accounts")][login][QLatin1String("devices")].toArray();
}

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Messages of the CHECKERUID category since the last init(), filled by recordLog() while that
// handler is installed.
QStringList logged;
QtMessageHandler previousHandler = nullptr;

void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category may be a null pointer, hence the first test; the QByteArray makes the
    // comparison one of text, not of pointers.
    if (context.category && QByteArray(context.category) == "CHECKERUID")
        logged.append(message);
    // Passing the message on keeps Qt Test's own output and its handling of messages working.
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

// CheckerUID against the stand-in web API over real HTTPS. getHost()'s probe is pointed at loopback (a
// refused port unless a test listens there), so nothing is sent towards the public resolver.
class TestCheckerUID : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, with
    // init() and cleanup() around each row. Renaming one means renaming both.
    void serverBehaviours_data();
    void serverBehaviours();
    void registrationReportsHostVersionSystemAndAddress_data();
    void registrationReportsHostVersionSystemAndAddress();
    void uidUnfitToStoreIsRefused_data();
    void uidUnfitToStoreIsRefused();
    void hostNameIsTheReverseLookupOfTheLocalAddress();
    void periodicRunsReportNothingAndAFailureStopsThem();
    void noSecretReachesALogLineOrAnUpload();
    void silentServerEndsUnchecked();
    void registrationThatCannotBeStoredEndsUnchecked();

private:
    // Shared by all tests, so a test has to configure it before its first run or it would meet the
    // accounts and faults of the one before.
    WebApiStandin webApi;
    CheckerUID *checker = nullptr;
};

void TestCheckerUID::initTestCase()
{
    // Has to stay first: later tests rewrite /etc/hosts and listen on port 53, which must not
    // happen on an ordinary system.
    REQUIRE_SANDBOX();
    previousHandler = qInstallMessageHandler(recordLog);
    QVERIFY(webApi.start());
}

void TestCheckerUID::init()
{
    QFile::remove(SettingsFile::path());
    logged.clear();
    checker = new CheckerUID(this);
    // Set before any run, as the slot uses the probe to find the local address and host name.
    checker->setProbeAddress(QHostAddress(QStringLiteral("127.0.0.9")));
}

void TestCheckerUID::cleanup()
{
    // The parent outlives the single test, so the checker is deleted by hand; its periodic timer
    // goes with it and cannot fire into the next test.
    delete checker;
    checker = nullptr;
}

void TestCheckerUID::serverBehaviours_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("credentials");
    QTest::addColumn<QByteArray>("server");
    // Status 1 means confirmed or registered, 0 refused or unusable, 3 that no verdict could be
    // had.
    QTest::addColumn<int>("status");
    // The uid, token and profileId columns hold what must be stored after the run, not what the
    // server sends.
    QTest::addColumn<QString>("uid");
    QTest::addColumn<uint>("token");
    QTest::addColumn<QString>("profileId");
    QTest::addColumn<QStringList>("methods");

    const QByteArray alice = "alice@example.test:s3cret";
    const QStringList confirmed{"getLimitedProfile", "updateNic"};
    // The first getLimitedProfile asks about the stored UID, the second registers with an empty
    // one. The first is sent even when nothing is stored, so a fresh device makes the same four
    // calls.
    const QStringList reregistered{"getLimitedProfile", "myip", "getLimitedProfile", "updateNic"};
    // A registration that fails ends the list: updateNic follows only a success.
    const QStringList failed{"getLimitedProfile", "myip", "getLimitedProfile"};

    QTest::newRow("stored UID confirmed: no myip, status 1")
        << storedIdentity << alice << QByteArray("{}") << 1 << "dev-1" << 1001u << "77" << confirmed;
    QTest::newRow("server returns another UID: registration replaces UID, token, profile id")
        << storedIdentity << alice << QByteArray(R"({"faults": [{"method": "getLimitedProfile", "kind": "result",
                                     "result": ["dev-other", 9, 88], "count": 1}]})")
        << 1 << registered << 5000u << "77" << reregistered;
    QTest::newRow("no stored UID: registration")
        << QByteArray() << alice << QByteArray("{}") << 1 << registered << 5000u << "77" << reregistered;
    QTest::newRow("wrong password: status 0, identity kept")
        << storedIdentity << QByteArray("alice@example.test:wrong") << QByteArray("{}") << 0 << "dev-1" << 1001u << "5"
        << QStringList{"myip"};
    // alice already has dev-1, so a limit of 1 leaves no room, and the stored dev-9 is not hers.
    // The answer still carries her profile id, which replaces 5 although the status is 0.
    QTest::newRow("agent limit reached: status 0, UID and token kept, profile id overwritten")
        << QByteArray("[USER]\nUID=dev-9\nTOKEN=1009\nPROFILEID=5\n") << alice
        << QByteArray(R"({"accounts": {"alice@example.test": {"agent_limit": 1}}})") << 0 << "dev-9" << 1009u << "77"
        << failed;
    QTest::newRow("HTTP 500 everywhere: nothing known, status 3")
        << storedIdentity << alice << QByteArray(R"({"faults": [{"method": "*", "kind": "http500"}]})") << 3 << "dev-1"
        << 1001u << "5" << failed;
    QTest::newRow("JSON-RPC error on the confirmation: registration")
        << storedIdentity << alice
        << QByteArray(R"({"faults": [{"method": "getLimitedProfile", "kind": "rpc_error", "count": 1}]})") << 1
        << registered << 5000u << "77" << reregistered;
    // Unlike the HTTP 500 row, an answer did arrive, so the outcome is 0 and not 3, and the stored
    // profile id becomes 0.
    QTest::newRow("bodies that are not JSON: profile id 0, status 0")
        << storedIdentity << alice << QByteArray(R"({"faults": [{"method": "*", "kind": "not_json"}]})") << 0 << "dev-1"
        << 1001u << "0" << failed;
    QTest::newRow("connections closed without an answer: status 3")
        << storedIdentity << alice << QByteArray(R"({"faults": [{"method": "*", "kind": "close"}]})") << 3 << "dev-1"
        << 1001u << "5" << QStringList{anyMethods};
    // Only the first colon separates login and password, so the password here is pa:ss: with its
    // last colon.
    QTest::newRow("password with colons registers")
        << QByteArray() << QByteArray("bob@example.test:pa:ss:") << QByteArray("{}") << 1 << registered << 5000u << "12"
        << reregistered;
    QTest::newRow("password with Cyrillic letters and a colon registers")
        << QByteArray() << QByteArray("ivan@example.test:Пароль:ёж 2") << QByteArray("{}") << 1 << registered << 5000u
        << "31" << reregistered;
    QTest::newRow("no colon: no request, status 0")
        << storedIdentity << QByteArray("alice@example.test") << QByteArray("{}") << 0 << "dev-1" << 1001u << "5"
        << QStringList();
    QTest::newRow("empty login: no request, status 0")
        << storedIdentity << QByteArray(":s3cret") << QByteArray("{}") << 0 << "dev-1" << 1001u << "5" << QStringList();
    QTest::newRow("empty password: no request, status 0")
        << storedIdentity << QByteArray("alice@example.test:") << QByteArray("{}") << 0 << "dev-1" << 1001u << "5"
        << QStringList();
    // The token is stored unsigned: -2 becomes 4294967296 - 2 = 4294967294.
    QTest::newRow("negative token is kept as the same 32 bits")
        << QByteArray() << alice << QByteArray(R"({"next_token": -2})") << 1 << registered << 4294967294u << "77"
        << reregistered;
    // The identity was confirmed before updateNic, so its failure changes neither the status nor
    // the new profile id 77.
    QTest::newRow("updateNic fails: still registered")
        << storedIdentity << alice << QByteArray(R"({"faults": [{"method": "updateNic", "kind": "http500"}]})") << 1
        << "dev-1" << 1001u << "77" << confirmed;
}

void TestCheckerUID::serverBehaviours()
{
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, credentials);
    QFETCH(QByteArray, server);
    QFETCH(int, status);
    QFETCH(QString, uid);
    QFETCH(uint, token);
    QFETCH(QString, profileId);
    QFETCH(QStringList, methods);

    writeSettings(settings);
    // Read before the run, because a registration replaces it and the first request has to be
    // compared with the old value.
    const QString storedUID = UserData::getUID();
    webApi.configure(config(server));
    QSignalSpy spy(checker, &CheckerUID::signalStatusCheckUID);
    checker->slotCheckUID(userdata(credentials));

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<quint8>(), quint8(status));
    const QJsonObject state = webApi.state();
    if (uid == registered) {
        const QString login = QString::fromUtf8(credentials.left(credentials.indexOf(':')));
        const QJsonArray devices = devicesOf(state, login);
        QVERIFY(!devices.isEmpty());
        const QJsonObject device = devices.last().toObject();
        QVERIFY(!device[QLatin1String("host")].toString().isEmpty()); // registered by this run
        uid = device[QLatin1String("uid")].toString();
    }
    QCOMPARE(UserData::getUID(), uid);
    QCOMPARE(UserData::getToken(), token);
    QCOMPARE(UserData::getProfileID(), profileId);
    if (methods != QStringList{anyMethods})
        QCOMPARE(webApi.methods(), methods);

    const QJsonArray calls = webApi.calls();
    // Rows without any request and the wrong password row, whose list begins with myip, have no
    // confirmation to look at.
    if (!calls.isEmpty() && calls.first()[QLatin1String("method")] == QLatin1String("getLimitedProfile")) {
        // The confirmation sends the stored UID, then four empty strings.
        QCOMPARE(calls.first()[QLatin1String("params")].toArray(), QJsonArray({storedUID, "", "", "", ""}));
    }
    // The periodic timer may run only after status 1. Qt reports the current user's rights in
    // separate ReadUser and WriteUser bits beside the owner's, so these are masked out before the
    // permissions are compared.
    if (status == 1) {
        QCOMPARE(state.value(QLatin1String("rejected")).toArray(), QJsonArray());
        QVERIFY(checker->findChild<QTimer *>()->isActive());
        // settings.conf identifies the account: readable and writable by its owner only.
        QCOMPARE(QFile::permissions(SettingsFile::path()) & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
    } else {
        QVERIFY(!checker->findChild<QTimer *>()->isActive());
    }
}

void TestCheckerUID::registrationReportsHostVersionSystemAndAddress_data()
{
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QString>("address");
    QTest::newRow("myip answers") << QByteArray("{}") << "203.0.113.7";
    // Without an answer from myip the local address is reported instead; an empty answer, as in
    // the next row, counts as an answer and is passed on as it is.
    QTest::newRow("myip fails") << QByteArray(R"({"faults": [{"method": "myip", "kind": "http500"}]})") << "127.0.0.1";
    QTest::newRow("myip answers empty text")
        << QByteArray(R"({"faults": [{"method": "myip", "kind": "result", "result": ""}]})") << "";
}

void TestCheckerUID::registrationReportsHostVersionSystemAndAddress()
{
    QFETCH(QByteArray, server);
    QFETCH(QString, address);
    webApi.configure(config(server));
    checker->slotCheckUID(userdata("alice@example.test:s3cret"));

    const QJsonArray calls = webApi.calls();
    QJsonArray registrations;
    QJsonArray nics;
    for (const QJsonValue &call : calls) {
        const QString method = call[QLatin1String("method")].toString();
        if (method == QLatin1String("getLimitedProfile"))
            registrations.append(call[QLatin1String("params")]);
        else if (method == QLatin1String("updateNic"))
            nics.append(call[QLatin1String("params")]);
    }
    // init() left no settings, so both calls carry an empty UID: index 0 is the confirmation,
    // index 1 the registration. The size check also keeps at(1) within the array.
    QCOMPARE(registrations.size(), 2);
    // No probe connection (the probe port is closed): the host name is "localhost".
    QCOMPARE(registrations.at(1).toArray(), QJsonArray({"", "localhost", "0.1.0", "Debian Linux", address}));
    QCOMPARE(nics.size(), 1);
    // The profile id has to go out as a JSON number; the text "77" would not compare equal.
    QCOMPARE(nics.at(0).toArray(), QJsonArray({77, "localhost"}));
}

void TestCheckerUID::uidUnfitToStoreIsRefused_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("described"); // how the log line shows a refused one

    QTest::newRow("a megabyte") << QString(1 << 20, QLatin1Char('a')) << false
                                << "1048576 characters, beginning \"aaaaaaaaaaaaaaaa\"...";
    // The limit is 256 characters, so 257 is the shortest refused for length alone. The log shows
    // the first 16 characters and adds dots only when more follow.
    QTest::newRow("one character too many")
        << QString(257, QLatin1Char('7')) << false << "257 characters, beginning \"7777777777777777\"...";
    // Stored as it is, this UID would add a section and a token of its own to the settings file.
    // The log line shows each line break as a question mark, so it stays a single line.
    QTest::newRow("lines of its own") << "dev\n[USER]\nTOKEN=1" << false
                                      << "18 characters, beginning \"dev?[USER]?TOKEN\"...";
    QTest::newRow("not ASCII") << "устройство" << false << "10 characters, beginning \"??????????\"";
    QTest::newRow("blank and quotation mark") << "dev \"1\"" << false << "7 characters, beginning \"dev ?1?\"";
    // 240 letters, 15 further signs and the final x make exactly 256 characters.
    QTest::newRow("longest, with every sign allowed")
        << QString(240, QLatin1Char('f')) + "-_.:+/=@{}~AZ09" + "x" << true << QString();
}

void TestCheckerUID::uidUnfitToStoreIsRefused()
{
    QFETCH(QString, uid);
    QFETCH(bool, stored);
    QFETCH(QString, described);
    writeSettings(storedIdentity);
    // The confirmation and the registration both answer with the UID.
    QJsonObject server = config();
    // A count of 2 covers both getLimitedProfile calls. The confirmation fails since the UID
    // differs from dev-1, and the registration then offers the same UID with token 9.
    server[QStringLiteral("faults")] = QJsonArray{QJsonObject{
        {"method", "getLimitedProfile"}, {"kind", "result"}, {"result", QJsonArray{uid, 9, 88}}, {"count", 2}}};
    webApi.configure(server);
    QSignalSpy spy(checker, &CheckerUID::signalStatusCheckUID);
    checker->slotCheckUID(userdata("alice@example.test:s3cret"));

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<quint8>(), quint8(stored ? 1 : 0));
    QCOMPARE(UserData::getUID(), stored ? uid : QStringLiteral("dev-1"));
    QCOMPARE(UserData::getToken(), stored ? 9u : 1001u);
    const QStringList refusals = logged.filter(QStringLiteral("UID IS NOT VALID"));
    if (stored) {
        QCOMPARE(refusals, QStringList());
    } else {
        // Exactly one line is expected, although the unfit UID arrives twice.
        QCOMPARE(refusals, QStringList{"UID IS NOT VALID: " + described});
        // Looking for the first 64 characters also finds a UID that was cut short on its way into
        // the file.
        QVERIFY(!readAll(SettingsFile::path()).contains(uid.left(64).toUtf8()));
    }
}

void TestCheckerUID::hostNameIsTheReverseLookupOfTheLocalAddress()
{
    // The probe reaches a listener on loopback; the local address of that connection, 127.0.0.1, is named
    // in the sandbox's private /etc/hosts.
    QTcpServer probe;
    // Ports below 1024 normally need extra rights on Linux. The system completes connections to a
    // listening socket by itself, so nothing here has to accept them.
    QVERIFY(probe.listen(QHostAddress(QStringLiteral("127.0.0.10")), 53));
    checker->setProbeAddress(probe.serverAddress(), probe.serverPort());
    const QByteArray hosts = readAll(QStringLiteral("/etc/hosts"));
    {
        QFile file(QStringLiteral("/etc/hosts"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("127.0.0.1\tagent-host.test\n" + hosts);
    }
    webApi.configure(config());
    checker->slotCheckUID(userdata("alice@example.test:s3cret"));
    {
        // Restored before the comparisons, since a failed one returns from the test at once and
        // would leave the changed file to later tests.
        QFile file(QStringLiteral("/etc/hosts"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(hosts);
    }
    const QJsonArray calls = webApi.calls();
    QCOMPARE(webApi.methods(), QStringList({"getLimitedProfile", "myip", "getLimitedProfile", "updateNic"}));
    // Index 2 is the registration and index 3 updateNic; both carry the host name as their second
    // parameter.
    QCOMPARE(calls.at(2)[QLatin1String("params")][1].toString(), QStringLiteral("agent-host.test"));
    QCOMPARE(calls.at(3)[QLatin1String("params")][1].toString(), QStringLiteral("agent-host.test"));
}

void TestCheckerUID::periodicRunsReportNothingAndAFailureStopsThem()
{
    writeSettings(storedIdentity);
    webApi.configure(config());
    QSignalSpy spy(checker, &CheckerUID::signalStatusCheckUID);
    checker->slotCheckUID(userdata("alice@example.test:s3cret"));
    QCOMPARE(spy.count(), 1);
    QTimer *timer = checker->findChild<QTimer *>();
    QVERIFY(timer->isActive());
    // Ten minutes in milliseconds, so the timer does not fire by itself during the test.
    QCOMPARE(timer->interval(), 600000);

    // The runs, fired by hand: each ends before the next begins, however slow the machine. (A timer shorter
    // than a run would fire again inside the run's waits, nesting runs until the test could not get a word in.)
    const auto tick = [timer] { return QMetaObject::invokeMethod(timer, "timeout"); };
    for (int run = 1; run <= 3; ++run) {
        QVERIFY(tick());
        // The first check sent one updateNic and each run adds one, so the third run brings the
        // count to 4.
        QCOMPARE(webApi.methods().count(QStringLiteral("updateNic")), 1 + run);
        QVERIFY(timer->isActive());
    }

    // The exact list compared below relies on configure() starting a new record of calls.
    webApi.configure(config(R"({"faults": [{"method": "*", "kind": "http500"}]})"));
    // True says only that the timer's signal was raised; the run itself is expected to fail.
    QVERIFY(tick());
    QVERIFY(!timer->isActive());
    QCOMPARE(webApi.methods(), QStringList({"getLimitedProfile", "myip", "getLimitedProfile"}));
    // Still the single signal of the first check: neither the good runs nor the failed one
    // reported a status.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(UserData::getUID(), QStringLiteral("dev-1"));
}

void TestCheckerUID::noSecretReachesALogLineOrAnUpload()
{
    const QString logDir = logline::directory();
    QDir(logDir).removeRecursively();
    // Errors whose Qt text carries the URL with the credentials: an HTTP error, then a failed login.
    webApi.configure(config(R"({"faults": [{"method": "getLimitedProfile", "kind": "http500", "count": 1},
                                           {"method": "myip", "kind": "close", "count": 1}]})"));
    WebClient uploader(QUrl(QStringLiteral("https://cloud.test/api/json/v2")));
    Logging::setWebClient(&uploader);
    // Swaps recordLog() for the program's own handler, which writes the log files and uploads that
    // are examined here.
    const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
    // Split at the first colon, this is alice with the wrong password wr:ong-pw. The second call
    // logs in correctly as bob and meets the faults.
    checker->slotCheckUID(userdata("alice@example.test:wr:ong-pw"));
    checker->slotCheckUID(userdata("bob@example.test:pa:ss:"));
    qInstallMessageHandler(previous);

    QByteArray log;
    for (QDirIterator it(logDir, QDir::Files); it.hasNext();)
        log += readAll(it.next());
    // The two expected errors prove that the risky messages were written at all; with an empty log
    // the search for secrets would pass without showing anything.
    QVERIFY2(log.contains("REPLY ERROR slotCheckUID() Error transferring https://cloud.test/api/json/v2"), log);
    QVERIFY2(log.contains("REPLY ERROR getUID()"), log);
    // Counts entries by the date at the start of a line, so a message that runs over several lines
    // counts once.
    const int lines = QString::fromUtf8(log).count(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d "), QRegularExpression::MultilineOption));
    // Uploads arrive after the slot has returned, so this waits up to 20 seconds for one per log
    // entry.
    QTRY_COMPARE_WITH_TIMEOUT(webApi.uploads().size(), lines, 20000);
    QByteArray uploads;
    for (const QJsonValue &upload : webApi.uploads())
        uploads += QJsonDocument(upload.toArray()).toJson();

    // The secrets are searched for as plain text, in part, percent-encoded as in a URL and in
    // Base64 as in the credentials. The part ong-pw would show a password split at its own colon.
    for (const QByteArray &secret :
         {QByteArray("wr:ong-pw"), QByteArray("ong-pw"), QByteArray("pa:ss"), QByteArray("pa%3Ass"),
          QByteArray("alice%40example.test"), QByteArray("alice@example.test"), QByteArray("bob@example.test"),
          userdata("alice@example.test:wr:ong-pw"), userdata("bob@example.test:pa:ss:"), QByteArray("Authorization"),
          QByteArray("Basic ")}) {
        QVERIFY2(!log.contains(secret), secret.constData());
        QVERIFY2(!uploads.contains(secret), secret.constData());
    }
}

void TestCheckerUID::silentServerEndsUnchecked()
{
    writeSettings(storedIdentity);
    checker->setTransferTimeout(300);
    webApi.configure(config(R"({"faults": [{"method": "*", "kind": "delay", "ms": 3000}]})"));
    QSignalSpy spy(checker, &CheckerUID::signalStatusCheckUID);
    checker->slotCheckUID(userdata("alice@example.test:s3cret"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<quint8>(), quint8(3));
    QCOMPARE(UserData::getUID(), QStringLiteral("dev-1"));
}

void TestCheckerUID::registrationThatCannotBeStoredEndsUnchecked()
{
    webApi.configure(config("{}"));
    QSignalSpy spy(checker, &CheckerUID::signalStatusCheckUID);
    {
        const ReadOnlyDir readOnly(QCoreApplication::applicationDirPath());
        // If the directory were still writable, the registration would be stored and the test
        // would not reach the case it is about.
        QVERIFY(readOnly.isActive());
        checker->slotCheckUID(userdata("alice@example.test:s3cret"));
    }
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<quint8>(), quint8(3));
    // init() removed the settings file, so an empty UID shows that nothing of the new identity was
    // kept.
    QCOMPARE(UserData::getUID(), QString());
    // Registered with the web API, but not here: no report of the address, and the next check registers anew.
    QVERIFY(!webApi.methods().contains(QStringLiteral("updateNic")));
}

// Supplies the QCoreApplication that the network classes, timers and applicationDirPath() depend
// on.
QTEST_GUILESS_MAIN(TestCheckerUID)
#include "tst_checkeruid.moc"
