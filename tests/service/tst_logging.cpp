#include "logging.h"
#include "logline.h"
#include "sandboxguard.h"
#include "settingsfile.h"
#include "userdata.h"
#include "webapistandin.h"
#include "webclient.h"

#include <QDirIterator>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

// The category name becomes the prefix of the written line, so the checks look for "TESTCOMPONENT:
// ". The second category bears the name of one of Qt's own, whose messages are expected in the
// file but not among the uploads.
Q_LOGGING_CATEGORY(test_component, "TESTCOMPONENT")
Q_LOGGING_CATEGORY(network_layer, "qt.network.ssl")

namespace {

// Joins all files of the log directory. QDirIterator promises no order, so checks on the first or
// last line hold as long as the test's lines are in one file. A file that cannot be opened adds
// nothing.
QString logText()
{
    QString text;
    for (QDirIterator it(logline::directory(), QDir::Files); it.hasNext();) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// Every line in the file, as written (a message with line feeds spans several lines of the file).
QStringList fileLines()
{
    // The lookahead matches the empty place before a time stamp, so the stamp stays with its line.
    // "<stamp>two\nlines\n<stamp>x\n" gives two entries, not three. Text without a stamp, such as
    // the banner, would stay attached to the entry before it.
    return logText().split(
        QRegularExpression(QStringLiteral("(?=^\\d{4}-\\d\\d-\\d\\d \\d\\d:)"), QRegularExpression::MultilineOption),
        Qt::SkipEmptyParts);
}

// An upload is the params array of a request, [uid, line, ""], so index 1 is the log line.
QStringList uploadedLines(const QJsonArray &uploads)
{
    QStringList lines;
    for (const QJsonValue &upload : uploads)
        lines << upload[1].toString();
    return lines;
}

} // namespace

// The service's message handler and line writer, with the stand-in web API receiving the uploads.
class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void uploadBodyIsValidJson_data();
    void uploadBodyIsValidJson();
    void everyMessageIsOneLineInTheFileAndOneUpload();
    void messagesOfOtherThreadsAreWrittenAndUploaded();
    void networkLayerMessagesAreWrittenButNotUploaded();
    void burstBeyondTheQueueIsSummarisedInOneLine();
    void linesWaitForTheWebClient();

private:
    WebApiStandin webApi;
    // The handler that init() replaced; cleanup() puts it back.
    QtMessageHandler previous = nullptr;
    // Owned here, while Logging is given the plain pointer, so init() and
    // linesWaitForTheWebClient() announce the new client after each exchange.
    QScopedPointer<WebClient> client;
};

void TestLogging::initTestCase()
{
    // QtTest runs neither init() nor a test when initTestCase() fails or skips. Since init()
    // deletes the settings file and the log directory, this check stands ahead of it.
    REQUIRE_SANDBOX();
    QVERIFY(webApi.start());
}

void TestLogging::init()
{
    QFile::remove(SettingsFile::path());
    QDir(logline::directory()).removeRecursively();
    webApi.configure({});
    client.reset(new WebClient(QUrl(QStringLiteral("https://cloud.test/api/json/v2"))));
    Logging::setWebClient(client.data());
    // Installed last, so that anything logged while the client is built does not add to the lines
    // a test counts.
    previous = qInstallMessageHandler(messageHandler);
}

void TestLogging::cleanup()
{
    // The handler goes before the client, so messages logged during the client's destruction no
    // longer reach Logging.
    qInstallMessageHandler(previous);
    client.reset();
}

void TestLogging::uploadBodyIsValidJson_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("line");
    QTest::newRow("before registration") << ""
                                         << "2025-01-31 14:03:07.512 | DBG | DNSSNIFFERUDP: CREATE\n";
    QTest::newRow("registered") << "c0ffee"
                                << "x\n";
    // A body put together with chained QString::arg() calls would replace the %2 of the uid or the
    // %1 of the line a second time. The quotes, the backslash and the tab must be escaped to stay
    // valid JSON.
    QTest::newRow("quotes, backslashes, placeholders") << "%2"
                                                       << "say \"%1\" \\ \t\n";
    QTest::newRow("banner") << "c0ffee"
                            << "\n\n----- START APP 14:03:07.512 -----\n";
}

void TestLogging::uploadBodyIsValidJson()
{
    QFETCH(QString, uid);
    QFETCH(QString, line);
    const QByteArray body = webapi::logBody(uid, line);
    QVERIFY(!body.contains('\n')); // the line feeds are escaped inside the string
    QJsonParseError error;
    const QJsonObject request = QJsonDocument::fromJson(body, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // A missing id gives -1, so it cannot pass for the expected 0.
    QCOMPARE(request.value("id").toInt(-1), 0);
    QCOMPARE(request.value("jsonrpc").toString(), QStringLiteral("2.0"));
    QCOMPARE(request.value("method").toString(), QStringLiteral("sendLog"));
    QCOMPARE(request.value("params").toArray(), QJsonArray({uid, line, ""}));
    // Parsing loses the order of the fields and the blanks between them, so this is checked on the
    // raw bytes.
    QVERIFY(body.startsWith("{\"id\":0, \"jsonrpc\":\"2.0\",\"method\":\"sendLog\",\"params\":[\""));
}

void TestLogging::everyMessageIsOneLineInTheFileAndOneUpload()
{
    qCDebug(test_component) << "CREATE";
    qWarning("plain warning");
    // No event loop runs between the three messages, so the empty uid expected for the first two
    // shows that a line carries the uid known when it was logged.
    UserData::setUID(QStringLiteral("dev-42"));
    qCDebug(test_component).noquote() << "two\nlines";

    const QStringList lines = fileLines();
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith(QStringLiteral(" | DBG | TESTCOMPONENT: CREATE\n")));
    QVERIFY(lines.at(1).endsWith(QStringLiteral(" | WRN | default: plain warning\n")));
    QVERIFY(lines.at(2).endsWith(QStringLiteral(" | DBG | TESTCOMPONENT: two\nlines\n")));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| "))
                .match(lines.at(0))
                .hasMatch());

    QTRY_COMPARE_WITH_TIMEOUT(webApi.uploads().size(), 3, 20000);
    const QJsonArray uploads = webApi.uploads();
    // Keyed by line, because uploads may arrive in another order than they were logged.
    QMap<QString, QString> uidOfLine;
    for (const QJsonValue &upload : uploads) {
        QCOMPARE(upload.toArray().size(), 3);
        QCOMPARE(upload[2].toString(), QString());
        uidOfLine.insert(upload[1].toString(), upload[0].toString());
    }
    // The fallback "?" tells a line that was not uploaded from one uploaded with an empty uid.
    QCOMPARE(uidOfLine.value(lines.at(0), "?"), QString()); // logged before registration
    QCOMPARE(uidOfLine.value(lines.at(1), "?"), QString());
    QCOMPARE(uidOfLine.value(lines.at(2), "?"), QStringLiteral("dev-42"));

    // The banner is written directly, and uploaded as it is.
    Logging::writeLog(logline::banner(2, QTime(14, 3, 7, 512)));
    // The first of the three line feeds ends the message "two\nlines"; the other two belong to the
    // banner.
    QVERIFY(logText().endsWith(QStringLiteral("lines\n\n\n----- START APP 14:03:07.512 -----\n")));
    QTRY_VERIFY_WITH_TIMEOUT(
        uploadedLines(webApi.uploads()).contains(QStringLiteral("\n\n----- START APP 14:03:07.512 -----\n")), 20000);
}

void TestLogging::messagesOfOtherThreadsAreWrittenAndUploaded()
{
    constexpr int threads = 4;
    constexpr int lines = 25;
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        // The number is captured by value, since the loop may have moved on by the time the thread
        // reads it.
        workers << QThread::create([t] {
            for (int i = 0; i < lines; ++i)
                qCDebug(test_component).noquote() << QStringLiteral("thread %1 line %2").arg(t).arg(i);
        });
        workers.last()->start();
    }
    for (QThread *worker : workers) {
        QVERIFY(worker->wait(30000));
        delete worker;
    }
    // The main thread has only waited since the workers started, so all 100 lines reached the file
    // without its event loop.
    QCOMPARE(fileLines().size(), threads * lines);
    QTRY_COMPARE_WITH_TIMEOUT(webApi.uploads().size(), threads * lines, 20000);
    QStringList uploaded = uploadedLines(webApi.uploads());
    QStringList written = fileLines();
    uploaded.sort();
    written.sort();
    QCOMPARE(uploaded, written);
}

void TestLogging::networkLayerMessagesAreWrittenButNotUploaded()
{
    qCWarning(network_layer) << "handshake trouble";
    qCDebug(test_component) << "after";
    // Had the first line been uploaded, its request would have gone out before the second's.
    QTRY_VERIFY_WITH_TIMEOUT(
        !uploadedLines(webApi.uploads()).filter(QStringLiteral("TESTCOMPONENT: after\n")).isEmpty(), 20000);
    QCOMPARE(webApi.uploads().size(), 1);
    QVERIFY(logText().contains(QStringLiteral(" | WRN | qt.network.ssl: handshake trouble\n")));
}

void TestLogging::burstBeyondTheQueueIsSummarisedInOneLine()
{
    // Logged without returning to the event loop: nothing completes meanwhile, so the queue overflows.
    constexpr int burst = logupload::maxInFlight + logupload::maxQueued + 100;
    for (int i = 0; i < burst; ++i)
        qCDebug(test_component).noquote() << "burst" << i;

    const QRegularExpression summary(QStringLiteral("LOGGING: LOG LINES NOT UPLOADED: (\\d+)\n$"));
    QTRY_VERIFY_WITH_TIMEOUT(!uploadedLines(webApi.uploads()).filter(summary).isEmpty(), 60000);
    const QString summaryLine = uploadedLines(webApi.uploads()).filter(summary).first();
    const int dropped = summary.match(summaryLine).captured(1).toInt();
    // At most maxInFlight + maxQueued lines can be held at once, which leaves 100 or more of the
    // burst without a place.
    QVERIFY(dropped >= 100);
    // The lines that were not dropped, plus the summary. With exactly 100 dropped that is
    // maxInFlight + maxQueued + 1 uploads.
    QTRY_COMPARE_WITH_TIMEOUT(webApi.uploads().size(), burst - dropped + 1, 60000);
    // The file has every line, and the summary after them.
    const QStringList lines = fileLines();
    QCOMPARE(lines.size(), burst + 1);
    QCOMPARE(lines.last(), summaryLine);
}

void TestLogging::linesWaitForTheWebClient()
{
    // The service's banner and first lines come before the composition root gives the client.
    client.reset();
    qCDebug(test_component) << "before the client";
    QCOMPARE(fileLines().size(), 1);
    client.reset(new WebClient(QUrl(QStringLiteral("https://cloud.test/api/json/v2"))));
    Logging::setWebClient(client.data());
    qCDebug(test_component) << "after the client";
    // Two uploads mean that the line logged without a client was kept and sent later.
    QTRY_COMPARE_WITH_TIMEOUT(webApi.uploads().size(), 2, 20000);
    QStringList uploaded = uploadedLines(webApi.uploads());
    QStringList written = fileLines();
    uploaded.sort(); // two uploads in flight at once may arrive in either order
    written.sort();
    QCOMPARE(uploaded, written);
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
