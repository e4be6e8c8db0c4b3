#include "categorylog.h"
#include "checkercertificate.h"
#include "checkerversion.h"
#include "sandboxguard.h"
#include "silentserver.h"
#include "standinprocess.h"
#include "webapistandin.h"
#include "webclient.h"

#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QtTest>

#include <cstdio>

namespace {

// Retry interval given to the checkers, except in the silent server test, which uses 1000. It is
// also the unit of the waits that show nothing more happens: retryMs * 3 is 1500 ms, long enough
// for a fetch still being repeated every 500 ms to show up in the counts.
constexpr int retryMs = 500;
// The one file name the tests accept in the certificate directory, whatever name the served
// address ends in.
const QString installedName = QStringLiteral("dnsagent-block-page.pem");

// Certificates made once per run with openssl: a CA, the same CA in DER, and a certificate that is no CA.
struct Fixtures
{
    // key is the private key that belongs to ca, and otherCa is a second, independent CA. All are
    // PEM except caDer. A field left empty means openssl failed, which initTestCase() turns into a
    // failed run.
    QByteArray ca, caDer, leaf, key, otherCa;
};
// Filled by initTestCase(), which Qt Test runs before the _data functions, so rows may be built
// from it. Using it in a static initializer would give empty arrays.
Fixtures fixtures;

// Returns the program's standard output. An empty result stands for a crash or a nonzero exit
// code, but also for a successful command that writes only to files, so it cannot be read as
// failure in general.
QByteArray openssl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.waitForFinished(60000);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? process.readAllStandardOutput()
                                                                                   : QByteArray();
}

// Makes a self-signed certificate and returns it as PEM, or an empty array if no certificate file
// came out. The name serves as common name and as base of the .cnf, .key and .pem files, which
// stay in dir for later use; two certificates in one directory therefore need different names.
QByteArray makeCertificate(const QTemporaryDir &dir, const QString &name, bool ca)
{
    const QString config = dir.filePath(name + QStringLiteral(".cnf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return QByteArray();
    // prompt=no makes openssl take the subject from the [dn] section instead of asking for it. The
    // basicConstraints value is what separates a CA from the certificate that must be refused;
    // everything else is built alike, so a refusal of the leaf can be put down to that flag.
    file.write("[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=" + name.toUtf8() +
               "\n[ext]\nbasicConstraints=critical," + (ca ? "CA:TRUE" : "CA:FALSE") + "\n");
    file.close();
    const QString key = dir.filePath(name + QStringLiteral(".key"));
    const QString cert = dir.filePath(name + QStringLiteral(".pem"));
    // The result is ignored because this command writes to the -out file and not to standard
    // output; reading that file below decides success. -nodes leaves the key unencrypted, so that
    // no passphrase is asked for in an unattended run.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "7",
             "-config", config, "-keyout", key, "-out", cert});
    QFile pem(cert);
    return pem.open(QIODevice::ReadOnly) ? pem.readAll() : QByteArray();
}

// Text that does not parse, or whose top level is no object, gives an empty object without any
// message, so a typing error in a row's JSON shows only as a server without the intended setting.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// The content travels as a JSON string and so must be text: PEM passes unchanged, DER would not.
// The default argument is evaluated at each call and thus sees the fixtures made in
// initTestCase().
QJsonObject certificateConfig(const QString &name, const QByteArray &content = fixtures.ca)
{
    return QJsonObject{{QStringLiteral("certificate"),
                        QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("content"), QString(content)}}}};
}

// A file that is not there reads as empty. The polling comparisons rely on this: they can start
// before the checker has written anything, and cannot match too early, since the fixtures are
// known not to be empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and System are included so that dot files and dangling links count as leftovers too.
// Directories are not listed, which lets a test create some of its own and still expect an empty
// list.
QStringList filesUnder(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

} // namespace

// CheckerCertificate against the stand-in web API (which also serves the certificate file on cloud.test),
// with a short retry interval; the certificate directory and the state directory are temporary ones.
class TestCheckerCertificate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void onlyOneCaCertificateIsAccepted_data();
    void onlyOneCaCertificateIsAccepted();
    void installedUnderItsOwnNameWhateverTheAddressSays_data();
    void installedUnderItsOwnNameWhateverTheAddressSays();
    void refusedCertificateInstallsNothingAndIsLoggedOnce_data();
    void refusedCertificateInstallsNothingAndIsLoggedOnce();
    void earlierCopyUnderTheAddressNameGoesOnceIfStillAsWritten_data();
    void earlierCopyUnderTheAddressNameGoesOnceIfStillAsWritten();
    void restoredAfterEveryChange_data();
    void restoredAfterEveryChange();
    void failedFetchRetriesEveryIntervalAndInstallsNothing_data();
    void failedFetchRetriesEveryIntervalAndInstallsNothing();
    void silentApiHoldsOneRequestAtATime();
    void replyOvertakenByTheInstallLeavesTheFileAlone();
    void sharedClientGivesEachComponentItsOwnReplies();

private:
    int fetches() const;
    int downloads() const;
    QString path(const QString &name) const { return certs->filePath(name); }
    QString installed() const { return path(installedName); }
    QString stateDir() const { return state->path(); }

    // Both servers run for the whole test class; what a single test needs is set with configure().
    WebApiStandin webApi;
    StandinProcess files;
    QTemporaryDir made;
    // Replaced by init() before each row. Resetting the pointer deletes the previous directory
    // with its content, so no row sees what an earlier one installed or noted.
    QScopedPointer<QTemporaryDir> certs;
    QScopedPointer<QTemporaryDir> state;
};

namespace {
// Its address is handed over once in initTestCase(), so it has to live as long as the run and is
// emptied in place by init().
QStringList logged;
} // namespace

void TestCheckerCertificate::initTestCase()
{
    REQUIRE_SANDBOX();
    categorylog::record("CHECKERCERTIFICATE", &logged);
    fixtures.ca = makeCertificate(made, QStringLiteral("block page test CA"), true);
    fixtures.otherCa = makeCertificate(made, QStringLiteral("another CA"), true);
    fixtures.leaf = makeCertificate(made, QStringLiteral("not a CA"), false);
    // Both lines read files that makeCertificate() left behind for the first CA, so they come
    // after it and must repeat its name exactly.
    fixtures.caDer = openssl({"x509", "-in", made.filePath("block page test CA.pem"), "-outform", "DER"});
    fixtures.key = readAll(made.filePath("block page test CA.key"));
    // The helpers report failure only through empty results. Without this check an empty ca would
    // equal the content of a file not yet installed, and the polling comparisons would pass at
    // once. A failure here also keeps Qt Test from running the tests.
    QVERIFY(!fixtures.ca.isEmpty() && !fixtures.otherCa.isEmpty() && !fixtures.leaf.isEmpty());
    QVERIFY(!fixtures.caDer.isEmpty() && !fixtures.key.isEmpty());
    QVERIFY(webApi.start());
    QVERIFY(files.start(QStringLiteral("fileserver.py")));
}

void TestCheckerCertificate::init()
{
    certs.reset(new QTemporaryDir);
    state.reset(new QTemporaryDir);
    QVERIFY(certs->isValid() && state->isValid());
    logged.clear();
}

// Runs after each row, when the test's own checker has already been destroyed as a local variable.
// A download cut short by that destruction must therefore have removed its file as well.
void TestCheckerCertificate::cleanup()
{
    // A download waits in the state directory only until it has been checked.
    QCOMPARE(filesUnder(stateDir()).filter(QStringLiteral("certificate.download")), QStringList());
}

// Counts calls of this one API method only, so the requests of the version check, which reach the
// same server in the shared client test, do not disturb the number.
int TestCheckerCertificate::fetches() const
{
    return webApi.methods().count(QStringLiteral("getSSLCertificate"));
}

// A state without the list gives 0, the same as an empty list, so it can be asked before the first
// download.
int TestCheckerCertificate::downloads() const
{
    return webApi.state().value(QLatin1String("certificate_downloads")).toArray().size();
}

// The accepted rows all carry the same CA in different wrappings and must come out identical. The
// refused ones contain no usable certificate, one that is no CA, or something besides a single
// certificate.
void TestCheckerCertificate::onlyOneCaCertificateIsAccepted_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("accepted");
    const QByteArray ca = fixtures.ca;
    QByteArray crlf = ca;
    crlf.replace("\n", "\r\n");
    QTest::newRow("PEM") << ca << true;
    QTest::newRow("PEM with CRLF and blank lines around") << "\r\n\n" + crlf + "\n\n" << true;
    QTest::newRow("DER") << fixtures.caDer << true;
    QTest::newRow("not a CA") << fixtures.leaf << false;
    QTest::newRow("two certificates") << ca + fixtures.otherCa << false;
    QTest::newRow("a certificate and its key") << ca + fixtures.key << false;
    QTest::newRow("a key alone") << fixtures.key << false;
    QTest::newRow("text before the certificate") << "Subject: CN=x\n" + ca << false;
    // A DER certificate states its own length, so a parser can stop at its end without noticing
    // the rest. This row and the next demand that the bytes behind it are noticed.
    QTest::newRow("DER with bytes after it") << fixtures.caDer + "x" << false;
    QTest::newRow("two DER certificates") << fixtures.caDer + fixtures.caDer << false;
    QTest::newRow("PEM that is not base64")
        << QByteArray("-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n") << false;
    QTest::newRow("an HTML page") << QByteArray("<html>not found</html>") << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The CA followed by 65536 newlines. Blank lines around a certificate are accepted in an
    // earlier row, so this one can be refused only for its size.
    QTest::newRow("larger than 64 KiB") << ca + QByteArray(64 * 1024, '\n') << false;
}

// A refusal needs both an empty result and a text in why. The accepted forms are compared with one
// and the same PEM, which shows that CRLF line ends, surrounding blank lines and DER leave no
// trace in what would be written.
void TestCheckerCertificate::onlyOneCaCertificateIsAccepted()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, accepted);
    QString why;
    const QByteArray pem = certificate::caCertificatePem(content, &why);
    if (!accepted) {
        QVERIFY(pem.isEmpty());
        QVERIFY(!why.isEmpty());
        return;
    }
    // Always written as PEM, the form a rehash of the directory reads.
    QCOMPARE(pem, QSslCertificate(fixtures.ca).toPem());
}

void TestCheckerCertificate::installedUnderItsOwnNameWhateverTheAddressSays_data()
{
    QTest::addColumn<QString>("served");
    QTest::newRow("plain name") << "dnsagent-block.crt";
    QTest::newRow("percent-encoded Cyrillic") << "%D0%B1%D0%BB%D0%BE%D0%BA.crt";
    // The name that would do damage if it were used: the test puts a file of that name in place
    // beforehand and expects it to keep its content.
    QTest::newRow("the system's bundle") << "ca-certificates.crt";
    QTest::newRow("its own name") << installedName;
}

// Shows that the last part of the address has no influence on the file written, that files already
// in the directory are untouched, and that one fetch and one download are enough once the
// certificate is in place.
void TestCheckerCertificate::installedUnderItsOwnNameWhateverTheAddressSays()
{
    QFETCH(QString, served);
    webApi.configure(certificateConfig(served));
    // The system's files in the directory, one of them under the address's name, stay as they are.
    const QByteArray bundle = fixtures.otherCa;
    QFile system(path(QStringLiteral("ca-certificates.crt")));
    QVERIFY(system.open(QIODevice::WriteOnly));
    system.write(bundle);
    system.close();

    CheckerCertificate checker(certs->path(), stateDir(), retryMs);
    QSignalSpy errors(&checker, &CheckerCertificate::signalError);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(installed()), fixtures.ca, 20000);
    // QDir sorts by name by default, so the expected list has to be in that order too.
    QCOMPARE(QDir(certs->path()).entryList(QDir::Files), QStringList({"ca-certificates.crt", installedName}));
    QCOMPARE(readAll(path(QStringLiteral("ca-certificates.crt"))), bundle);
    // The state directory keeps a note of what was installed: one full path per line, here just
    // the one file.
    QCOMPARE(readAll(stateDir() + QStringLiteral("/certificates")), installed().toUtf8() + '\n');
    // Installed: no further fetch however many intervals pass.
    QTest::qWait(retryMs * 3);
    QCOMPARE(fetches(), 1);
    QCOMPARE(downloads(), 1);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(logged, QStringList{QStringLiteral("CREATE")});
}

// reason is a part of the log line to look for. downloaded tells the two kinds of refusal apart:
// true where the file has to be fetched to be judged, false where the address alone is enough.
void TestCheckerCertificate::refusedCertificateInstallsNothingAndIsLoggedOnce_data()
{
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("downloaded");
    // Turns a certificate configuration into JSON text, so that these rows fit the same column as
    // the row that gives its JSON literally.
    const auto served = [](const QByteArray &content) {
        return QJsonDocument(certificateConfig(QStringLiteral("dnsagent-block.crt"), content)).toJson();
    };
    QTest::newRow("not a CA") << served(fixtures.leaf) << "not a CA certificate" << true;
    QTest::newRow("two certificates") << served(fixtures.ca + fixtures.otherCa) << "not exactly one" << true;
    // The file server would serve it; the address is refused before anything is fetched.
    QTest::newRow("plain HTTP") << QByteArray(R"({"certificate": {"result": "http://files.test/plain"}})")
                                << "not an HTTPS address" << false;
}

void TestCheckerCertificate::refusedCertificateInstallsNothingAndIsLoggedOnce()
{
    QFETCH(QByteArray, server);
    QFETCH(QString, reason);
    QFETCH(bool, downloaded);
    webApi.configure(json(server));
    {
        // The block ends the checker before the directory and the log are examined, so neither can
        // change during the checks.
        CheckerCertificate checker(certs->path(), stateDir(), retryMs);
        QTRY_VERIFY_WITH_TIMEOUT(fetches() >= 3, 20000);
        // The third API answer may be seen before the download it leads to has been counted, so
        // two downloads are the number that can be relied on after three fetches.
        QCOMPARE(downloads() >= 2, downloaded);
    }
    QCOMPARE(QDir(certs->path()).entryList(QDir::Files | QDir::System), QStringList());
    const QStringList refusals = logged.filter(QStringLiteral("NOT INSTALLED"));
    // At least two answers were refused for the same reason by then, yet a single line is
    // expected: a repeated refusal must not fill the log at every interval.
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals.first().contains(reason), qPrintable(refusals.first()));
}

// Removal needs both conditions: the path stands in the note, and the content is still that of the
// certificate. Each of the other rows breaks one of them and expects the file to stay.
void TestCheckerCertificate::earlierCopyUnderTheAddressNameGoesOnceIfStillAsWritten_data()
{
    QTest::addColumn<bool>("noted");
    QTest::addColumn<bool>("asServed");
    QTest::addColumn<bool>("removed");
    QTest::newRow("noted and as served") << true << true << true;
    QTest::newRow("noted, but changed since") << true << false << false;
    QTest::newRow("as served, but never noted") << false << true << false;
}

// Earlier versions wrote the certificate under the address's name; their removal step noted the file.
void TestCheckerCertificate::earlierCopyUnderTheAddressNameGoesOnceIfStillAsWritten()
{
    QFETCH(bool, noted);
    QFETCH(bool, asServed);
    QFETCH(bool, removed);
    const QString served = QStringLiteral("ca-certificates.crt");
    webApi.configure(certificateConfig(served));
    const QString earlier = path(served);
    QFile file(earlier);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The second CA plays the changed file: a valid certificate, but not the one being served.
    file.write(asServed ? fixtures.ca : fixtures.otherCa);
    file.close();
    // The links a rehash made: one to the earlier copy, one to another certificate.
    QVERIFY(QFile::link(served, path(QStringLiteral("0badc0de.0"))));
    // No other.pem exists, so this link dangles. It has to be checked with isSymLink(), since
    // exists() follows a link and would report false even with the link in place.
    QVERIFY(QFile::link(QStringLiteral("other.pem"), path(QStringLiteral("5eed5eed.0"))));
    const QString note = stateDir() + QStringLiteral("/certificates");
    if (noted) {
        // The file object ends with this block, which closes it and puts its content on disk
        // before the checker is constructed.
        QFile list(note);
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write(earlier.toUtf8() + '\n');
    }

    {
        CheckerCertificate checker(certs->path(), stateDir(), retryMs);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(installed()), fixtures.ca, 20000);
    }
    QCOMPARE(QFileInfo::exists(earlier), !removed);
    // The link shares the fate of the copy it points to; kept after a removal it would dangle.
    QCOMPARE(QFileInfo(path(QStringLiteral("0badc0de.0"))).isSymLink(), !removed);
    QVERIFY(QFileInfo(path(QStringLiteral("5eed5eed.0"))).isSymLink());
    // Holds for each row: even where the earlier copy stays, its path is gone from the note, so
    // later runs have no ground to touch it.
    QCOMPARE(readAll(note), installed().toUtf8() + '\n');
    QCOMPARE(logged.filter(QStringLiteral("REMOVED")).size(), removed ? 1 : 0);

    // Once: a copy put there again later is not the service's business.
    if (removed) {
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fixtures.ca);
        file.close();
        // A second start on the same state directory. It fetches and downloads again although the
        // certificate is installed, which brings the running totals to two, and by then the note
        // no longer names the earlier path.
        CheckerCertificate again(certs->path(), stateDir(), retryMs);
        QTRY_COMPARE_WITH_TIMEOUT(fetches(), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(downloads(), 2, 20000);
        QTest::qWait(retryMs * 2);
        QCOMPARE(readAll(earlier), fixtures.ca);
    }
}

// Deleting and renaming put an end to the watched file itself, while appending and truncating
// change it in place. A watch has to notice both kinds.
void TestCheckerCertificate::restoredAfterEveryChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("deleted") << "delete";
    QTest::newRow("edited in place") << "append";
    QTest::newRow("truncated") << "truncate";
    QTest::newRow("replaced by another file") << "rename";
}

void TestCheckerCertificate::restoredAfterEveryChange()
{
    QFETCH(QString, change);
    webApi.configure(certificateConfig(QStringLiteral("dnsagent-block.crt")));
    const QString installed = this->installed();
    const QByteArray pem = fixtures.ca;

    CheckerCertificate checker(certs->path(), stateDir(), retryMs);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(installed), pem, 20000);
    // Twice: the restored file is watched again.
    for (int round = 1; round <= 2; ++round) {
        if (change == QLatin1String("delete")) {
            QVERIFY(QFile::remove(installed));
        } else if (change == QLatin1String("rename")) {
            QFile other(installed + QStringLiteral(".new"));
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("an editor's copy\n");
            other.close();
            QCOMPARE(
                std::rename(QFile::encodeName(other.fileName()).constData(), QFile::encodeName(installed).constData()),
                0);
        } else {
            QFile file(installed);
            // In the truncate row opening the file already makes the change, and the write that
            // follows adds nothing.
            QVERIFY(file.open(change == QLatin1String("append") ? QIODevice::Append
                                                                : QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(change == QLatin1String("append") ? "tampered\n" : "");
            file.close();
        }
        // The repair goes through a new fetch and so needs the event loop, which has not run since
        // the change. The damaged content is thus still there to be seen.
        QVERIFY(readAll(installed) != pem);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(installed), pem, 20000);
        // One fetch at the start and one for each repair: 2 after the first round, 3 after the
        // second. A higher number would mean that the checker reacts to its own writing.
        QTRY_COMPARE_WITH_TIMEOUT(fetches(), 1 + round, 20000);
    }
    QTest::qWait(retryMs * 3);
    QCOMPARE(fetches(), 3);
    QCOMPARE(QDir(certs->path()).entryList(QDir::Files), QStringList{installedName});
}

// Three outcomes are told apart. A failed transfer reports the reply's own text, an answer without
// a usable address reports NO DATA, and an address that is refused or whose download fails raises
// no error signal at all.
void TestCheckerCertificate::failedFetchRetriesEveryIntervalAndInstallsNothing_data()
{
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QString>("error"); // "NO DATA", "<transport>" (the reply's own text) or "<none>"
    QTest::addColumn<bool>("downloadsTried");

    const QString transport = QStringLiteral("<transport>");
    const QString none = QStringLiteral("<none>");
    QTest::newRow("HTTP 500") << QByteArray(R"({"faults": [{"method": "getSSLCertificate", "kind": "http500"}]})")
                              << transport << false;
    QTest::newRow("connection closed") << QByteArray(R"({"faults": [{"method": "*", "kind": "close"}]})") << transport
                                       << false;
    QTest::newRow("JSON-RPC error") << QByteArray(R"({"faults": [{"method": "*", "kind": "rpc_error"}]})") << "NO DATA"
                                    << false;
    QTest::newRow("not JSON") << QByteArray(R"({"faults": [{"method": "*", "kind": "not_json"}]})") << "NO DATA"
                              << false;
    QTest::newRow("empty result") << QByteArray(R"({"certificate": {"result": ""}})") << "NO DATA" << false;
    QTest::newRow("result not text") << QByteArray(R"({"certificate": {"result": 42}})") << "NO DATA" << false;
    QTest::newRow("file answers 404") << QByteArray(R"({"certificate": {"status": 404}})") << none << true;
    QTest::newRow("file stalls") << QByteArray(R"({"certificate": {"stall": true}})") << none << true;
    // %2F is an encoded slash, so the decoded name is ../../escape.crt. Applied to the directory
    // lib/dnsagent this ends at escape.crt directly in the state directory, where the final check
    // would find it.
    QTest::newRow("address climbing out of the directory")
        << QByteArray(R"({"certificate": {"result": "https://cloud.test/certificates/..%2F..%2Fescape.crt"}})") << none
        << false;
    // Qt's network access manager can read file: addresses as well, so a local file would be
    // fetched unless the scheme is checked first.
    QTest::newRow("address of a local file")
        << QByteArray(R"({"certificate": {"result": "file:///etc/hostname"}})") << none << false;
}

void TestCheckerCertificate::failedFetchRetriesEveryIntervalAndInstallsNothing()
{
    QFETCH(QByteArray, server);
    QFETCH(QString, error);
    QFETCH(bool, downloadsTried);
    webApi.configure(json(server));
    // Two levels down, so that a name climbing out would still land inside the temporary directory.
    const QString stagingParent = stateDir() + QStringLiteral("/lib/dnsagent");
    QVERIFY(QDir().mkpath(stagingParent));

    // Held by pointer so that the test can destroy the checker in the middle of its work and only
    // then look for leftovers.
    QScopedPointer<CheckerCertificate> checker(new CheckerCertificate(certs->path(), stagingParent, retryMs));
    QSignalSpy errors(checker.data(), &CheckerCertificate::signalError);
    // A fetch every interval (counted by the checker's errors where there are any: the network layer may
    // send a request again on its own when the connection closes under it).
    if (error == QLatin1String("<none>"))
        QTRY_VERIFY_WITH_TIMEOUT(fetches() >= 3, 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 3, 10000);
    QVERIFY(fetches() >= 3);
    // In the stalling row this also shows that a download which never completes does not keep
    // later intervals from trying again.
    QCOMPARE(downloads() >= 2, downloadsTried);
    for (const QList<QVariant> &call : errors) {
        const QString text = call.at(0).toString();
        if (error == QLatin1String("<none>"))
            QFAIL(qPrintable(text));
        else if (error == QLatin1String("<transport>"))
            QVERIFY2(!text.isEmpty() && text != QLatin1String("NO DATA"), qPrintable(text));
        else
            QCOMPARE(text, error);
    }
    // Nothing installed and nothing left: a download still running leaves no partial file when it ends.
    checker.reset();
    QCOMPARE(filesUnder(certs->path()), QStringList());
    // The directories made above may remain, since only files are listed.
    QCOMPARE(filesUnder(stateDir()), QStringList());
}

void TestCheckerCertificate::silentApiHoldsOneRequestAtATime()
{
    SilentServer silent;
    QVERIFY(silent.start());
    // Declared before the checker, which uses it through a plain pointer, and therefore destroyed
    // after it.
    WebClient client(silent.url(QStringLiteral("/api/json/v2")));
    CheckerCertificate checker(certs->path(), stateDir(), 1000, nullptr, &client);
    QSignalSpy errors(&checker, &CheckerCertificate::signalError);
    // Each request ends at its time limit, before the next one starts.
    QTRY_VERIFY_WITH_TIMEOUT(silent.accepted >= 4, 15000);
    QCOMPARE(silent.maxOpen, 1);
    // With no more than one connection open at a time, a fourth one means that the first three
    // have ended, each with an error.
    QVERIFY(errors.count() >= 3);
    QCOMPARE(filesUnder(certs->path()), QStringList());
}

void TestCheckerCertificate::replyOvertakenByTheInstallLeavesTheFileAlone()
{
    // The first answer's download is held; the fetch the timer starts meanwhile is held too, and answered only
    // once the download has completed. That late answer must not start the installation again, which would
    // replace (and on a failure delete) the file just installed.
    QJsonObject config = certificateConfig(QStringLiteral("dnsagent-block.crt"));
    QJsonObject certificate = config.value(QLatin1String("certificate")).toObject();
    certificate[QStringLiteral("hold")] = QStringLiteral("download");
    config[QStringLiteral("certificate")] = certificate;
    // The first request is answered normally, the second is held under the name "late", and any
    // after that fails with 500. A further fetch could thus not install anything and would show up
    // in the count.
    config[QStringLiteral("faults")] = QJsonDocument::fromJson(R"([
        {"method": "getSSLCertificate", "kind": "delay", "ms": 0, "count": 1},
        {"method": "getSSLCertificate", "kind": "hold", "name": "late", "count": 1},
        {"method": "getSSLCertificate", "kind": "http500"}])")
                                           .array();
    webApi.configure(config);
    const QString installed = this->installed();
    const QByteArray pem = fixtures.ca;

    CheckerCertificate checker(certs->path(), stateDir(), retryMs);
    checker.setRequestTimeout(120000); // the held fetch must outlast the steps below
    // Waiting for both holds settles the order of events: the second fetch is certainly under way
    // before the first download may finish.
    QTRY_COMPARE_WITH_TIMEOUT(webApi.held(), QStringList({"download", "late"}), 20000);
    webApi.release(QStringLiteral("download"));
    // Complete on disk only once the transfer has ended, and so after the checker took the file as installed.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(installed), pem, 20000);
    webApi.release(QStringLiteral("late"));
    QTRY_COMPARE_WITH_TIMEOUT(fetches(), 2, 20000); // counted once answered
    QTest::qWait(retryMs * 3);
    QCOMPARE(readAll(installed), pem);
    QCOMPARE(fetches(), 2);
    // The late answer carried a valid address; a count still at one shows that no second download
    // came of it.
    QCOMPARE(downloads(), 1);
}

void TestCheckerCertificate::sharedClientGivesEachComponentItsOwnReplies()
{
    // The version check's replies pass the same network access manager: taken by the certificate checker they
    // would read as answers without a URL.
    QJsonObject config = certificateConfig(QStringLiteral("dnsagent-block.crt"));
    config[QStringLiteral("linux_supporting")] = QJsonDocument::fromJson(
                                                     R"({"url": "https://cloud.test/packages/p.deb",
                                                         "checksum": "0123456789abcdef0123456789abcdef",
                                                         "current": 20000})")
                                                     .object();
    webApi.configure(config);
    WebClient client(QUrl(QStringLiteral("https://cloud.test/api/json/v2")));
    CheckerVersion version(QStringLiteral("0.1.0"), nullptr, &client);
    QSignalSpy versions(&version, &CheckerVersion::signalVersions);
    // One version request goes out before the checker exists and one after, so that replies of
    // both components are in flight on the shared client together.
    version.slotGetVersion();
    CheckerCertificate checker(certs->path(), stateDir(), retryMs, nullptr, &client);
    QSignalSpy errors(&checker, &CheckerCertificate::signalError);
    version.slotGetVersion();

    QTRY_COMPARE_WITH_TIMEOUT(readAll(installed()), fixtures.ca, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(versions.count(), 2, 20000);
    // The first part is the version given to the constructor. Reaching the second signal with its
    // proper text shows that neither version reply was lost to the other component.
    QCOMPARE(versions.at(1).at(0).toString(), QStringLiteral("0.1.0|0.2.0|1"));
    QCOMPARE(errors.count(), 0);
}

// Runs on QCoreApplication, so no display is needed. The include after it is required because a
// class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestCheckerCertificate)
#include "tst_checkercertificate.moc"
