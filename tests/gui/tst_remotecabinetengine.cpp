#include "cabinetprotocol.h"
#include "categorylog.h"
#include "remotecabinetengine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <csignal>

namespace {
const QString home = QStringLiteral("https://cloud.test/cabinet/");
const QStringList origins{QStringLiteral("https://cloud.test:443")};

// Builds the text of a cookie message, both to script the host's reports and to compare with what
// the engine sends. Domain and path are fixed, so two messages with the same name mean the same
// cookie.
QString cookieMessage(const char *command, const QByteArray &name, const QByteArray &value)
{
    QNetworkCookie cookie(name, value);
    cookie.setDomain(QStringLiteral("cloud.test"));
    cookie.setPath(QStringLiteral("/"));
    return QLatin1String(command) + QLatin1Char('|') + cabinetpipe::cookieFields(cookie).join(QLatin1Char('|'));
}
} // namespace

// The program's side of the engine's host, against a stand-in host that records what it is sent: commands and
// reports cross the pipe, cookies go from one host to the next, and a host that misbehaves, ends or never
// starts is ended with a log line and not started again by itself.
class TestRemoteCabinetEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void commandsAndReportsCrossThePipe();
    void cookiesGoToTheNextHostBeforeItsFirstLoad();
    void signOutDeletesTheKeptCookiesToo();
    void discardEndsTheHostInOrder();
    void brokenHostIsEndedAndNotRestarted_data();
    void brokenHostIsEndedAndNotRestarted();

private:
    // The stand-in's runs so far: each a list of the messages it was sent, after its pid.
    QList<QStringList> runs() const;
    void hostSends(const QStringList &messages);
    std::unique_ptr<RemoteCabinetEngine> makeEngine(const QString &program = QString());

    QTemporaryDir dir;
    QString logPath;
    QStringList logged;
    // Constructed with the test object, which QTEST_MAIN makes after the QApplication that a
    // widget needs.
    QWidget page;
};

void TestRemoteCabinetEngine::initTestCase()
{
    QVERIFY(dir.isValid());
    categorylog::record("BROWSER", &logged);
}

// All rows of a data-driven test share one function name and so one log path; removing the file
// keeps an earlier row's runs out of the count.
void TestRemoteCabinetEngine::init()
{
    logPath = dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + QLatin1String(".log"));
    QFile::remove(logPath);
    qputenv("FAKE_HOST_LOG", logPath.toLocal8Bit());
    qunsetenv("FAKE_HOST_SEND");
    qunsetenv("FAKE_HOST_EXIT");
    logged.clear();
}

void TestRemoteCabinetEngine::cleanup()
{
    qunsetenv("FAKE_HOST_SEND");
    qunsetenv("FAKE_HOST_EXIT");
}

// A "pid " line opens a new run and the lines after it belong to that run: "pid 12" followed by
// "stop" in quotes gives one list, pid 12 and stop. A log not written yet gives an empty list, so
// polling callers use value(0), which is then an empty run instead of an index out of range.
QList<QStringList> TestRemoteCabinetEngine::runs() const
{
    QList<QStringList> result;
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("pid ")) {
            result.append(QStringList{QString::fromLatin1(line)});
        } else if (!line.isEmpty() && !result.isEmpty()) {
            // One JSON string a line.
            result.last().append(QJsonDocument::fromJson("[" + line + "]").array().at(0).toString());
        }
    }
    return result;
}

// Takes effect for hosts started afterwards, since a process gets its environment when it starts.
// An empty list is passed on as an empty JSON array.
void TestRemoteCabinetEngine::hostSends(const QStringList &messages)
{
    qputenv("FAKE_HOST_SEND", QJsonDocument(QJsonArray::fromStringList(messages)).toJson(QJsonDocument::Compact));
}

std::unique_ptr<RemoteCabinetEngine> TestRemoteCabinetEngine::makeEngine(const QString &program)
{
    return std::make_unique<RemoteCabinetEngine>(&page, home, origins,
                                                 program.isEmpty() ? QStringLiteral(FAKE_CABINET_HOST) : program);
}

void TestRemoteCabinetEngine::commandsAndReportsCrossThePipe()
{
    // %7C is an encoded "|", the separator of a message's fields; the address has to arrive with
    // it still encoded and in one piece.
    hostSends({"urlchanged|https://cloud.test/cabinet/a%7Cb", "cabinetnavigation|https://cloud.test/cabinet/x",
               "loadprogress|40", "loadfinished|1", "refused|image|https://ads.test:443",
               "log|1|js|a line of the page"});
    auto engine = makeEngine();
    QSignalSpy urls(engine.get(), &CabinetEngine::urlChanged);
    QSignalSpy navigations(engine.get(), &CabinetEngine::cabinetNavigation);
    QSignalSpy progress(engine.get(), &CabinetEngine::loadProgress);
    QSignalSpy finished(engine.get(), &CabinetEngine::loadFinished);
    QSignalSpy refused(engine.get(), &CabinetEngine::refused);
    QVERIFY(!engine->isDiscarded());
    // The two bytes D0 90 are one letter in UTF-8. The log must show them as two characters,
    // U+00D0 and U+0090, one for each byte; decoding the header as UTF-8 on the way would merge
    // them.
    engine->load(QUrl(home), "Basic \xd0\x90==");
    engine->stop();
    engine->reload();
    engine->setBlank();

    // The pipe keeps the order of messages, so once this report has arrived the four before it
    // have too and can be compared without waiting.
    QTRY_COMPARE(refused.count(), 1);
    QCOMPARE(urls.value(0).value(0).toUrl(), QUrl("https://cloud.test/cabinet/a%7Cb"));
    QCOMPARE(navigations.value(0).value(0).toUrl(), QUrl("https://cloud.test/cabinet/x"));
    QCOMPARE(progress.value(0).value(0).toInt(), 40);
    QCOMPARE(finished.value(0).value(0).toBool(), true);
    QCOMPARE(refused.value(0), (QVariantList{"image", "https://ads.test:443"}));

    // The header's bytes as they were, whatever their encoding.
    QTRY_COMPARE(runs().value(0).size(), 6);
    // Six entries are the pid and five messages; mid(1) drops the pid, which differs from run to
    // run.
    QCOMPARE(runs()[0].mid(1),
             (QStringList{"start|https://cloud.test/cabinet/|https://cloud.test:443",
                          "load|https://cloud.test/cabinet/|Basic \u00d0\u0090==", "stop", "reload", "blank"}));
}

void TestRemoteCabinetEngine::cookiesGoToTheNextHostBeforeItsFirstLoad()
{
    // Replayed in order, these leave one cookie: s2 replaces s1 under the same name, and lang is
    // added and then removed.
    hostSends({cookieMessage("cookieadded", "session", "s1"), cookieMessage("cookieadded", "lang", "ru"),
               cookieMessage("cookieadded", "session", "s2"), cookieMessage("cookieremoved", "lang", "ru")});
    auto engine = makeEngine();
    QTRY_COMPARE(engine->cookies().cookies().size(), 1);
    QCOMPARE(engine->cookies().cookies()[0].value(), QByteArray("s2"));

    // The next host is to report no cookies itself, so a cookie it is given can only come from the
    // engine's kept ones.
    qunsetenv("FAKE_HOST_SEND");
    engine->discard();
    QVERIFY(engine->isDiscarded());
    engine->load(QUrl(home), "Basic x");
    QTRY_COMPARE(runs().size(), 2);
    // The four entries are the pid, start, setcookie and load; indexes 2 and 3 below thus also
    // prove that the cookie went ahead of the load.
    QTRY_COMPARE(runs()[1].size(), 4);
    QCOMPARE(runs()[1][2], cookieMessage("setcookie", "session", "s2"));
    QVERIFY(runs()[1][3].startsWith("load|"));
}

void TestRemoteCabinetEngine::signOutDeletesTheKeptCookiesToo()
{
    hostSends({cookieMessage("cookieadded", "session", "s1")});
    auto engine = makeEngine();
    QTRY_COMPARE(engine->cookies().cookies().size(), 1);
    // The engine's own copy is empty as soon as the call returns, while the host learns of it
    // through the pipe, hence the plain check first and the polled one after it.
    engine->deleteAllCookies();
    QVERIFY(engine->cookies().cookies().isEmpty());
    QTRY_VERIFY(runs().value(0).contains("deletecookies"));

    // Discarded, the profile's own files are emptied by a host of its own, which then ends.
    engine->discard();
    engine->deleteAllCookies();
    // The host started just for the deletion does not bring the engine back into use.
    QVERIFY(engine->isDiscarded());
    QTRY_COMPARE(runs().size(), 2);
    QTRY_COMPARE(runs()[1].mid(1),
                 (QStringList{"start|https://cloud.test/cabinet/|https://cloud.test:443", "deletecookies", "quit"}));
    // And the next host gets no cookie: the first one's report of it came before the deletion.
    engine->prepare();
    QTRY_COMPARE(runs().size(), 3);
    // Gives an unwanted setcookie time to show up; a size of 2 means that the run holds its pid
    // and start alone.
    QTest::qWait(200);
    QCOMPARE(runs()[2].size(), 2);
}

void TestRemoteCabinetEngine::discardEndsTheHostInOrder()
{
    auto engine = makeEngine();
    // Waits for the pid and the start message, so the host is known to be running before its pid
    // is read; mid(4) then skips "pid ".
    QTRY_COMPARE(runs().value(0).size(), 2);
    const int pid = runs()[0][0].mid(4).toInt();
    QSignalSpy ended(engine.get(), &CabinetEngine::ended);
    engine->discard();
    QVERIFY(engine->isDiscarded());
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that has
    // not been waited for still counts as existing, so this also requires that the host was
    // reaped.
    QTRY_VERIFY(::kill(pid, 0) != 0);
    QCOMPARE(runs()[0].last(), QStringLiteral("quit"));
    // Asked to end, it did not end by itself.
    QCOMPARE(ended.count(), 0);
    for (const char *word : {"ENDED", "CRASHED", "KILLED"})
        QVERIFY(!logged.join('\n').contains(QLatin1String(word)));
}

void TestRemoteCabinetEngine::brokenHostIsEndedAndNotRestarted_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("sends");
    QTest::addColumn<QString>("exitStatus");
    QTest::addColumn<QString>("line");
    QTest::newRow("a frame that is none") << QString() << QStringList{"hex:0003000000"} << QString()
                                          << "A BAD FRAME FROM THE CABINET'S ENGINE: IT IS ENDED";
    QTest::newRow("an unknown message") << QString() << QStringList{"open|file:///"} << QString()
                                        << "A BAD FRAME FROM THE CABINET'S ENGINE: IT IS ENDED";
    // A well-formed message, but one that only goes from the program to the host; coming the other
    // way it is treated like a broken frame.
    QTest::newRow("the program's own command") << QString() << QStringList{"load|https://x/|Basic a"} << QString()
                                               << "A BAD FRAME FROM THE CABINET'S ENGINE: IT IS ENDED";
    // On the offscreen platform no other program's window can be embedded.
    QTest::newRow("a window it cannot embed") << QString() << QStringList{"window|4194307"} << QString()
                                              << "A BAD FRAME FROM THE CABINET'S ENGINE: IT IS ENDED";
    QTest::newRow("an end by itself") << QString() << QStringList() << "3"
                                      << "THE CABINET'S ENGINE ENDED WITH STATUS 3";
    QTest::newRow("a program that is not there")
        << "/nonexistent/dnsagentcabinet" << QStringList() << QString() << "CANNOT START THE CABINET'S ENGINE:";
}

void TestRemoteCabinetEngine::brokenHostIsEndedAndNotRestarted()
{
    QFETCH(QString, program);
    QFETCH(QStringList, sends);
    QFETCH(QString, exitStatus);
    QFETCH(QString, line);
    hostSends(sends);
    if (!exitStatus.isEmpty())
        qputenv("FAKE_HOST_EXIT", exitStatus.toLatin1());
    auto engine = makeEngine(program);
    // The spy exists only once the engine is constructed, so even a failed start must be reported
    // later, from the event loop, for the count to reach 1.
    QSignalSpy ended(engine.get(), &CabinetEngine::ended);
    QSignalSpy urls(engine.get(), &CabinetEngine::urlChanged);
    QTRY_COMPARE(ended.count(), 1);
    QVERIFY(engine->isDiscarded());
    QVERIFY(!engine->view());
    QVERIFY2(logged.join('\n').contains(line), qPrintable(logged.join('\n')));
    // Nothing after the bad frame is taken, and no host is started again until asked for.
    QTest::qWait(300);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(urls.count(), 0);
    QVERIFY(runs().size() <= 1);
    // The next opening tries again.
    qunsetenv("FAKE_HOST_SEND");
    // With neither variable set the next host is not told to misbehave or exit again. The row with
    // the missing program is left out below, as its start would fail once more.
    qunsetenv("FAKE_HOST_EXIT");
    if (program.isEmpty()) {
        engine->prepare();
        QVERIFY(!engine->isDiscarded());
        QTRY_COMPARE(runs().size(), 2);
    }
}

QTEST_MAIN(TestRemoteCabinetEngine)
#include "tst_remotecabinetengine.moc"
