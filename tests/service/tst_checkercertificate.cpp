#include "checkercertificate.h"
#include "checkerversion.h"
#include "sandboxguard.h"
#include "silentserver.h"
#include "standinprocess.h"
#include "webapistandin.h"
#include "webclient.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>

namespace {

const QByteArray pem = "-----BEGIN CERTIFICATE-----\nMIIBblockpagetestcertificate\n-----END CERTIFICATE-----\n";
constexpr int retryMs = 500;

QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

QJsonObject certificateConfig(const QString &name)
{
    return QJsonObject{{QStringLiteral("certificate"),
                        QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("content"), QString(pem)}}}};
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
// with a short retry interval; the file lands in a temporary directory.
class TestCheckerCertificate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void installsUnderTheDecodedNameAndStopsFetching_data();
    void installsUnderTheDecodedNameAndStopsFetching();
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
    QString path(const QString &name) const { return dir->filePath(name); }

    WebApiStandin webApi;
    StandinProcess files;
    QScopedPointer<QTemporaryDir> dir;
};

void TestCheckerCertificate::initTestCase()
{
    REQUIRE_SANDBOX();
    QVERIFY(webApi.start());
    QVERIFY(files.start(QStringLiteral("fileserver.py")));
}

void TestCheckerCertificate::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

int TestCheckerCertificate::fetches() const
{
    return webApi.methods().count(QStringLiteral("getSSLCertificate"));
}

int TestCheckerCertificate::downloads() const
{
    return webApi.state().value(QLatin1String("certificate_downloads")).toArray().size();
}

void TestCheckerCertificate::installsUnderTheDecodedNameAndStopsFetching_data()
{
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("installed");
    QTest::newRow("plain name") << "dnsagent-block.crt"
                                << "dnsagent-block.crt";
    QTest::newRow("percent-encoded space") << "block%20page.crt"
                                           << "block page.crt";
    QTest::newRow("percent-encoded Cyrillic") << "%D0%B1%D0%BB%D0%BE%D0%BA.crt"
                                              << "блок.crt";
}

void TestCheckerCertificate::installsUnderTheDecodedNameAndStopsFetching()
{
    QFETCH(QString, served);
    QFETCH(QString, installed);
    webApi.configure(certificateConfig(served));

    CheckerCertificate checker(dir->path(), retryMs);
    QSignalSpy errors(&checker, &CheckerCertificate::signalError);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(path(installed)), pem, 20000);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{installed});
    // Installed: no further fetch however many intervals pass.
    QTest::qWait(retryMs * 3);
    QCOMPARE(fetches(), 1);
    QCOMPARE(downloads(), 1);
    QCOMPARE(errors.count(), 0);
}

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
    const QString installed = path(QStringLiteral("dnsagent-block.crt"));

    CheckerCertificate checker(dir->path(), retryMs);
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
            QVERIFY(file.open(change == QLatin1String("append") ? QIODevice::Append
                                                                : QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(change == QLatin1String("append") ? "tampered\n" : "");
            file.close();
        }
        QVERIFY(readAll(installed) != pem);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(installed), pem, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(fetches(), 1 + round, 20000);
    }
    QTest::qWait(retryMs * 3);
    QCOMPARE(fetches(), 3);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("dnsagent-block.crt")});
}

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
    QTest::newRow("address climbing out of the directory")
        << QByteArray(R"({"certificate": {"result": "https://cloud.test/certificates/..%2F..%2Fescape.crt"}})") << none
        << false;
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
    const QString certDir = path(QStringLiteral("etc/certs"));
    QVERIFY(QDir().mkpath(certDir));

    QScopedPointer<CheckerCertificate> checker(new CheckerCertificate(certDir, retryMs));
    QSignalSpy errors(checker.data(), &CheckerCertificate::signalError);
    // A fetch every interval (counted by the checker's errors where there are any: the network layer may
    // send a request again on its own when the connection closes under it).
    if (error == QLatin1String("<none>"))
        QTRY_VERIFY_WITH_TIMEOUT(fetches() >= 3, 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 3, 10000);
    QVERIFY(fetches() >= 3);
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
    QCOMPARE(filesUnder(dir->path()), QStringList());
}

void TestCheckerCertificate::silentApiHoldsOneRequestAtATime()
{
    SilentServer silent;
    QVERIFY(silent.start());
    WebClient client(silent.url(QStringLiteral("/api/json/v2")));
    CheckerCertificate checker(dir->path(), 1000, nullptr, &client);
    QSignalSpy errors(&checker, &CheckerCertificate::signalError);
    // Each request ends at its time limit, before the next one starts.
    QTRY_VERIFY_WITH_TIMEOUT(silent.accepted >= 4, 15000);
    QCOMPARE(silent.maxOpen, 1);
    QVERIFY(errors.count() >= 3);
    QCOMPARE(filesUnder(dir->path()), QStringList());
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
    config[QStringLiteral("faults")] = QJsonDocument::fromJson(R"([
        {"method": "getSSLCertificate", "kind": "delay", "ms": 0, "count": 1},
        {"method": "getSSLCertificate", "kind": "hold", "name": "late", "count": 1},
        {"method": "getSSLCertificate", "kind": "http500"}])")
                                           .array();
    webApi.configure(config);
    const QString installed = path(QStringLiteral("dnsagent-block.crt"));

    CheckerCertificate checker(dir->path(), retryMs);
    checker.setRequestTimeout(120000); // the held fetch must outlast the steps below
    QTRY_COMPARE_WITH_TIMEOUT(webApi.held(), QStringList({"download", "late"}), 20000);
    webApi.release(QStringLiteral("download"));
    // Complete on disk only once the transfer has ended, and so after the checker took the file as installed.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(installed), pem, 20000);
    webApi.release(QStringLiteral("late"));
    QTRY_COMPARE_WITH_TIMEOUT(fetches(), 2, 20000); // counted once answered
    QTest::qWait(retryMs * 3);
    QCOMPARE(readAll(installed), pem);
    QCOMPARE(fetches(), 2);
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
    version.slotGetVersion();
    CheckerCertificate checker(dir->path(), retryMs, nullptr, &client);
    QSignalSpy errors(&checker, &CheckerCertificate::signalError);
    version.slotGetVersion();

    QTRY_COMPARE_WITH_TIMEOUT(readAll(path(QStringLiteral("dnsagent-block.crt"))), pem, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(versions.count(), 2, 20000);
    QCOMPARE(versions.at(1).at(0).toString(), QStringLiteral("0.1.0|0.2.0|1"));
    QCOMPARE(errors.count(), 0);
}

QTEST_GUILESS_MAIN(TestCheckerCertificate)
#include "tst_checkercertificate.moc"
