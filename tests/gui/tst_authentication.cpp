#include "authentication.h"
#include "lockout.h"
#include "sandboxguard.h"
#include "settingsfile.h"
#include "webapistandin.h"
#include "webclient.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {
const QUrl api(QStringLiteral("https://cloud.test/api/json/v2"));
const QString login = QStringLiteral("ivan@example.test");
// Cyrillic letters do not fit into Latin-1, and the colon is also the separator after the login,
// so a wrong encoding or a split at the last colon would change the credentials.
const QString password = QStringLiteral("Пароль:ёж 42");
// Base64 of the UTF-8 text "login:password": the argument expected from signalSuccess, and one of
// the secrets cleanup() looks for.
const QString signInData = QString::fromLatin1((login + ':' + password).toUtf8().toBase64());
const QString wrongPair = QStringLiteral("Неправильная пара логин/пароль");
const QString unavailable = QStringLiteral("Сервер недоступен, попробуйте войти позже");

// Shared by the whole run; init() empties it, so cleanup() judges one data row at a time.
QStringList logged;
// Set by initTestCase() from the return value of qInstallMessageHandler(); recordLog() passes each
// message on to it.
QtMessageHandler previousHandler = nullptr;

// Keeps category and text for the search in cleanup(), then hands the message on so that it still
// shows up in the test's output.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    logged.append(QString::fromLatin1(context.category) + QLatin1Char(' ') + message);
    previousHandler(type, context, message);
}
} // namespace

// The login screen against the stand-in web API over real HTTPS.
class TestAuthentication : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase() once, and init() and cleanup() around each data row; a slot
    // ending in _data only supplies the rows for the test of the same name.
    void initTestCase();
    void init();
    void cleanup();
    void emptyFieldsSendNothing_data();
    void emptyFieldsSendNothing();
    void replyDecidesTheOutcome_data();
    void replyDecidesTheOutcome();
    void failureOnTheWayIsNoRefusal_data();
    void failureOnTheWayIsNoRefusal();
    void threeFailuresLockTheButton();
    void successBetweenFailuresResetsTheCount();
    void lockOutSurvivesTheScreenShownAgain();
    void showEnterEmptiesTheStoredSignIn();
    void clearDuringTheRequestKeepsWhatIsTested();
    void captionsFloatAndFocusFollowsTheCards();

private:
    // Replaces the client and the screen. Tests that wait for a lock-out to end pass a short
    // lockMs instead of the default interval.
    void create(const QUrl &url = api, int lockMs = lockout::intervalMs);
    void attempt(const QString &withLogin, const QString &withPassword);
    void waitIdle();
    QString status() const { return screen->findChild<QLabel *>("l_status")->text(); }
    QPushButton *ok() const { return screen->findChild<QPushButton *>("pb_ok"); }
    QLineEdit *field(const char *name) const { return screen->findChild<QLineEdit *>(name); }
    // isVisible() is also false while the window itself is hidden, so this answer means something
    // only when the screen is shown.
    bool busy() const { return screen->findChild<QWidget *>("f_loadingShadow")->isVisible(); }
    void configure(QJsonObject extra = {});

    WebApiStandin webApi;
    // The screen holds a raw pointer to the client. Members are destroyed in reverse order, so the
    // spy goes first, then the screen, then the client.
    std::unique_ptr<WebClient> client;
    std::unique_ptr<Authentication> screen;
    std::unique_ptr<QSignalSpy> successes;
};

void TestAuthentication::initTestCase()
{
    REQUIRE_SANDBOX(); // the stand-in web API listens on cloud.test
    QVERIFY(webApi.start());
    previousHandler = qInstallMessageHandler(recordLog);
}

// The settings file goes before the screen is built on its path, so nothing stored by the previous
// row reaches it. The log is emptied before create(), so messages from building the screen are
// searched too.
void TestAuthentication::init()
{
    QFile::remove(SettingsFile::path());
    logged.clear();
    configure();
    create();
}

// The objects are destroyed before the log is searched, so that whatever they write on their way
// out is covered as well.
void TestAuthentication::cleanup()
{
    successes.reset();
    screen.reset();
    client.reset();
    // No password, user data or Authorization value ever reaches a log line.
    const QString all = logged.join(QLatin1Char('\n'));
    // The first word of the password stands in the list on its own to catch a password logged only
    // in part, which a search for the whole would miss.
    for (const QString &secret : {password, signInData, QStringLiteral("Пароль"), QStringLiteral("Authorization")})
        QVERIFY2(!all.contains(secret), qPrintable(all));
    // Nothing is read from a reply that was aborted.
    QVERIFY2(!all.contains(QStringLiteral("device not open")), qPrintable(all));
}

void TestAuthentication::configure(QJsonObject extra)
{
    // The second account, three spaces with the password "x", serves the row that signs in with an
    // e-mail of spaces.
    QJsonObject accounts{{login, QJsonObject{{"password", password}}}, {"   ", QJsonObject{{"password", "x"}}}};
    extra[QStringLiteral("accounts")] = accounts;
    webApi.configure(extra);
}

void TestAuthentication::create(const QUrl &url, int lockMs)
{
    // The old screen has to go before the client is replaced, as the assignment below destroys the
    // client the screen still points to.
    successes.reset();
    screen.reset();
    client = std::make_unique<WebClient>(url);
    screen =
        std::make_unique<Authentication>(nullptr, QStringLiteral("Агент"), SettingsFile::path(), lockMs, client.get());
    // The usual limit in milliseconds; a test that needs another one calls setRequestTimeout()
    // again after create().
    screen->setRequestTimeout(2000);
    successes = std::make_unique<QSignalSpy>(screen.get(), &Authentication::signalSuccess);
    screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(screen.get()));
}

// Types into the fields and presses Return in the password field, as a user does.
void TestAuthentication::attempt(const QString &withLogin, const QString &withPassword)
{
    field("cle_login")->setText(withLogin);
    field("cle_pass")->setText(withPassword);
    // The key press returns only when its handler is done, and the handler waits for the reply in
    // a local event loop. Anything that has to happen during the request must be scheduled before
    // attempt() is called.
    QTest::keyClick(field("cle_pass"), Qt::Key_Return);
}

// Returns as soon as the overlay is hidden; the 20 s are only a ceiling, well above the 2 s that
// create() allows a request.
void TestAuthentication::waitIdle()
{
    QTRY_VERIFY_WITH_TIMEOUT(!busy(), 20000);
}

void TestAuthentication::emptyFieldsSendNothing_data()
{
    QTest::addColumn<QString>("withLogin");
    QTest::addColumn<QString>("withPassword");
    QTest::newRow("no e-mail") << QString() << password;
    QTest::newRow("no password") << login << QString();
    QTest::newRow("neither") << QString() << QString();
}

void TestAuthentication::emptyFieldsSendNothing()
{
    QFETCH(QString, withLogin);
    QFETCH(QString, withPassword);
    // Three rounds, because three refused sign-ins lock the button: if empty fields were counted,
    // it would be disabled after this loop.
    for (int i = 0; i < 3; ++i) {
        field("cle_login")->setText(withLogin);
        field("cle_pass")->setText(withPassword);
        ok()->click();
        QCOMPARE(status(), QStringLiteral("Поля не могут быть пустыми"));
        QVERIFY(!busy());
    }
    QVERIFY(ok()->isEnabled()); // not counted
    QTest::qWait(200);
    QCOMPARE(webApi.calls().size(), 0);
    QCOMPARE(successes->count(), 0);
}

// An empty "shown" has two meanings: one success signal is expected, and the status label must be
// empty.
void TestAuthentication::replyDecidesTheOutcome_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<QString>("withLogin");
    QTest::addColumn<QString>("withPassword");
    QTest::addColumn<QString>("shown"); // empty: a success
    QTest::addColumn<bool>("counted");
    QTest::addColumn<int>("limitMs"); // of the request
    constexpr int limit = 2000;
    // Ties a fault to the sign-in call: {"kind": "close"} becomes {"faults": [{"kind": "close",
    // "method": "getLimitedProfile"}]}.
    const auto fault = [](QJsonObject f) {
        f[QStringLiteral("method")] = QStringLiteral("getLimitedProfile");
        return QJsonObject{{"faults", QJsonArray{f}}};
    };
    QTest::newRow("right credentials, Cyrillic and a colon in the password")
        << QJsonObject() << login << password << QString() << false << limit;
    // Success here shows that three spaces are neither taken for an empty field nor trimmed, since
    // the account's name is exactly those three.
    QTest::newRow("an e-mail of spaces is sent as it is") << QJsonObject() << "   "
                                                          << "x" << QString() << false << limit;
    QTest::newRow("wrong password: HTTP 401") << QJsonObject() << login << "wrong" << wrongPair << true << limit;
    // The same refusal in the second form the screen must recognise; it has to show the same text
    // and count towards the lock just as HTTP 401 does.
    QTest::newRow("wrong password: error code 401 in the reply")
        << QJsonObject{{"auth_failure", "rpc"}} << login << "wrong" << wrongPair << true << limit;
    QTest::newRow("HTTP 500") << fault({{"kind", "http500"}}) << login << password << unavailable << false << limit;
    QTest::newRow("connection closed") << fault({{"kind", "close"}}) << login << password << unavailable << false
                                       << limit;
    // This row is tried three times and waits out the limit each time, so 300 ms instead of 2000
    // keeps it under about a second.
    QTest::newRow("no answer within the limit")
        << fault({{"kind", "silent"}}) << login << password << unavailable << false << 300;
    // An error in the reply is not a refusal by itself: code 401 above refuses the sign-in, while
    // -32000 here lets it through.
    QTest::newRow("another error code is a success")
        << fault({{"kind", "rpc_error"}, {"code", -32000}}) << login << password << QString() << false << limit;
    QTest::newRow("a reply that is not JSON is a success")
        << fault({{"kind", "not_json"}}) << login << password << QString() << false << limit;
    QTest::newRow("a slow answer within the limit")
        << fault({{"kind", "delay"}, {"ms", 500}}) << login << password << QString() << false << limit;
}

void TestAuthentication::replyDecidesTheOutcome()
{
    QFETCH(QJsonObject, config);
    QFETCH(QString, withLogin);
    QFETCH(QString, withPassword);
    QFETCH(QString, shown);
    QFETCH(bool, counted);
    QFETCH(int, limitMs);
    // Replaces the plain configuration from init(); the accounts are added again on the way.
    configure(config);
    screen->setRequestTimeout(limitMs);
    // The request waits in a local event loop, in which the screen shows that it is busy.
    bool busyMeanwhile = false;
    // The zero timer is queued now but fires only once an event loop runs, which first happens
    // inside attempt() while the request is waiting.
    QTimer::singleShot(0, screen.get(), [&] {
        busyMeanwhile =
            busy() && !ok()->isEnabled() && !field("cle_login")->isEnabled() && !field("cle_pass")->isEnabled();
    });
    attempt(withLogin, withPassword);
    waitIdle();
    QVERIFY(busyMeanwhile);

    // Holds for refused credentials too, since one refusal of the three does not lock the button
    // yet.
    QVERIFY(ok()->isEnabled() && field("cle_login")->isEnabled() && field("cle_pass")->isEnabled());
    QCOMPARE(status(), shown);
    QCOMPARE(successes->count(), shown.isEmpty() ? 1 : 0);
    if (shown.isEmpty()) {
        // Built from the row's own values, as they differ: the e-mail of spaces gives "   :x",
        // which is "ICAgOng=".
        const QByteArray expected = (withLogin + ':' + withPassword).toUtf8().toBase64();
        QCOMPARE(successes->at(0).at(0).toString(), QString::fromLatin1(expected));
    } else {
        // Only a refusal of the credentials counts: the third in a row locks, any other failure never does.
        for (int i = 2; i <= 3; ++i) {
            // The first attempt was made above, so these are the second and the third.
            attempt(withLogin, withPassword);
            waitIdle();
            QCOMPARE(status(), shown);
        }
        QCOMPARE(ok()->isEnabled(), !counted);
    }
    // Sent with the first request, in UTF-8: no challenge answered with the network layer's Latin-1.
    const QJsonObject state = webApi.state();
    QCOMPARE(state.value("challenges").toInt(), 0);
    for (const QJsonValue &rejected : state.value("rejected").toArray())
        QCOMPARE(rejected["login"].toString(), withLogin);
}

// Three ways to fail before any HTTP exchange with the API takes place; all must read as an
// unavailable server, not as wrong credentials.
void TestAuthentication::failureOnTheWayIsNoRefusal_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("the stand-in under a name its certificate does not carry") << "other.test";
    QTest::newRow("a server that does not speak TLS") << "plain";
    QTest::newRow("no network: nothing listens") << "nothing";
}

void TestAuthentication::failureOnTheWayIsNoRefusal()
{
    QFETCH(QString, server);
    QTcpServer plain;
    // Used as it stands by the certificate row; the other two rows replace it with a local port.
    QUrl url(QStringLiteral("https://other.test/api/json/v2"));
    if (server == QLatin1String("plain")) {
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
            QTcpSocket *socket = plain.nextPendingConnection();
            // Written without reading the client's bytes: a well-formed 200 arrives where a TLS
            // handshake is expected, and must not pass for a success.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
            socket->disconnectFromHost();
        });
        url = QUrl(QStringLiteral("https://127.0.0.1:%1/api/json/v2").arg(plain.serverPort()));
    } else if (server == QLatin1String("nothing")) {
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        // The port is read while the server still listens, because serverPort() is 0 after
        // close(). Closing it leaves an address where the connection is refused.
        url = QUrl(QStringLiteral("https://127.0.0.1:%1/api/json/v2").arg(plain.serverPort()));
        plain.close();
    } else {
        // The sandbox's own copy of /etc: a second name for the stand-in's address.
        struct stat own
        {
        }, copy{};
        QCOMPARE(stat("/etc/hosts", &own), 0);
        QCOMPARE(stat(qgetenv("DNSAGENT_SANDBOX_ETC") + "/hosts", &copy), 0);
        // Same inode on the same device means that /etc/hosts is the sandbox's copy. Otherwise the
        // test stops here, before anything is written to the file.
        QVERIFY(own.st_ino == copy.st_ino && own.st_dev == copy.st_dev);
        QFile hosts(QStringLiteral("/etc/hosts"));
        QVERIFY(hosts.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text));
        if (!hosts.readAll().contains("other.test"))
            hosts.write("127.0.0.4\tother.test\n");
    }
    // Replaces the screen from init() only now that the server or the host name is ready.
    create(url);
    for (int i = 0; i < 3; ++i) {
        attempt(login, password);
        waitIdle();
    }
    QCOMPARE(successes->count(), 0);
    QCOMPARE(status(), unavailable);
    QVERIFY(ok()->isEnabled());
    QCOMPARE(webApi.calls().size(), 0);
    QVERIFY2(!logged.filter("REPLY ERROR").isEmpty(), qPrintable(logged.join('\n')));
}

void TestAuthentication::threeFailuresLockTheButton()
{
    create(api, 3000);
    for (int i = 1; i <= 3; ++i) {
        attempt(login, "wrong");
        waitIdle();
        // Enabled after the first and second refusal, disabled after the third.
        QCOMPARE(ok()->isEnabled(), i < 3);
    }
    // Grey, and counting down what it waits for; Return in the password field does nothing meanwhile.
    const QRegularExpression countdown(QStringLiteral("^Повторите через ([1-3]) с$"));
    // Any value from 1 to 3 passes, as part of the 3 s may already be over when the text is read.
    QVERIFY2(countdown.match(ok()->text()).hasMatch(), qPrintable(ok()->text()));
    const QColor face = ok()->grab().toImage().pixelColor(10, 10);
    QVERIFY2(face.saturation() < 20, qPrintable(face.name()));
    // Waiting for an exact number shows that the caption is updated and not just set once.
    QTRY_COMPARE_WITH_TIMEOUT(ok()->text(), QStringLiteral("Повторите через 2 с"), 3000);
    QVERIFY(field("cle_login")->isEnabled() && field("cle_pass")->isEnabled());
    // The password field stays enabled, so Return still reaches it and the screen itself has to
    // ignore the key; click() on a disabled button does nothing by itself.
    QTest::keyClick(field("cle_pass"), Qt::Key_Return);
    ok()->click();
    QVERIFY(!busy());
    QTest::qWait(300);
    // Still the three from the loop: neither Return nor the click sent a fourth.
    QCOMPARE(webApi.state().value("rejected").toArray().size(), 3);

    QTRY_VERIFY_WITH_TIMEOUT(ok()->isEnabled(), 10000);
    QCOMPARE(ok()->text(), QStringLiteral("Войти"));
    QVERIFY(ok()->grab().toImage().pixelColor(10, 10).saturation() > 100); // blue again
    // Three attempts again.
    for (int i = 1; i <= 2; ++i) {
        // Had the old count been kept, the first of these refusals would already lock the button
        // again.
        attempt(login, "wrong");
        waitIdle();
        QVERIFY(ok()->isEnabled());
    }
}

void TestAuthentication::successBetweenFailuresResetsTheCount()
{
    // The count runs 1, 2, 0, 1, 2. Without the reset by the success in the middle, the fourth
    // attempt would be the third refusal and lock the button.
    for (const QString &withPassword : {QStringLiteral("wrong"), QStringLiteral("wrong"), password,
                                        QStringLiteral("wrong"), QStringLiteral("wrong")}) {
        attempt(login, withPassword);
        waitIdle();
        QVERIFY(ok()->isEnabled());
    }
    QCOMPARE(successes->count(), 1);
}

void TestAuthentication::lockOutSurvivesTheScreenShownAgain()
{
    create(api, 2000);
    for (int i = 0; i < 3; ++i) {
        attempt(login, "wrong");
        waitIdle();
    }
    QVERIFY(!ok()->isEnabled());
    // The window hidden into the tray and shown again: the sign-in shows the login screen anew.
    screen->hide();
    // showEnter() resets the fields and the stored sign-in, but must leave the running lock-out
    // alone.
    screen->showEnter();
    screen->show();
    QVERIFY(!ok()->isEnabled());
    // Right credentials on purpose: had they been sent, the success count at the end would be 1
    // and not 0.
    attempt(login, password);
    QVERIFY(!busy());
    QTRY_VERIFY_WITH_TIMEOUT(ok()->isEnabled(), 15000);
    QCOMPARE(successes->count(), 0);
}

void TestAuthentication::showEnterEmptiesTheStoredSignIn()
{
    {
        // The inner block ends this object's life before the screen works on the same file.
        SettingsFile user(QStringLiteral("user"));
        user.setValue("mp", QByteArray("record"));
        user.setValue("userdata", QByteArray("sealed"));
        user.commit();
    }
    // The screen was built before these values were written, so isEmpty() has to reflect the file
    // as it is now.
    QVERIFY(!screen->isEmpty());
    screen->setStatusWrong("earlier message");
    field("cle_login")->setText(login);
    screen->showEnter();
    QVERIFY(screen->isEmpty());
    SettingsFile user(QStringLiteral("user"));
    QCOMPARE(user.value("mp").toByteArray(), QByteArray());
    QCOMPARE(user.value("userdata").toByteArray(), QByteArray());
    QCOMPARE(status(), QString());
    QCOMPARE(field("cle_login")->text(), QString());
    struct stat file
    {
    };
    QCOMPARE(stat(QFile::encodeName(SettingsFile::path()).constData(), &file), 0);
    // The mask drops the file type bits that st_mode also holds; 0600 leaves reading and writing
    // to the owner alone.
    QCOMPARE(file.st_mode & 07777, 0600u);
}

void TestAuthentication::clearDuringTheRequestKeepsWhatIsTested()
{
    configure(QJsonObject{
        {"faults", QJsonArray{QJsonObject{{"method", "getLimitedProfile"}, {"kind", "hold"}, {"name", "login"}}}}});
    // Long enough that the request cannot time out while it is held.
    screen->setRequestTimeout(30000);
    // The window hidden and shown again while the request waits shows the login screen anew.
    QTimer whileHeld;
    // attempt() blocks below until the reply is there, so the work during the request is done by
    // this timer from within the local event loop.
    connect(&whileHeld, &QTimer::timeout, screen.get(), [&] {
        if (webApi.held() != QStringList{"login"})
            return;
        // Stopped before the release, so the steps run once; the check after waitIdle() uses the
        // stopped timer as proof that they ran at all.
        whileHeld.stop();
        screen->showEnter();
        webApi.release("login");
    });
    whileHeld.start(20);
    attempt(login, password);
    waitIdle();
    QVERIFY(!whileHeld.isActive());
    QCOMPARE(successes->count(), 1);
    // showEnter() emptied the fields meanwhile, so the emitted data must come from what was
    // submitted, not from the fields read after the reply.
    QCOMPARE(successes->at(0).at(0).toString(), signInData);
}

void TestAuthentication::captionsFloatAndFocusFollowsTheCards()
{
    // Keyboard focus, on which the captions depend, is only given within an active window.
    QApplication::setActiveWindow(screen.get());
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    auto *caption = screen->findChild<QLabel *>("cl_pass");
    const QRect rest = caption->geometry();
    QCOMPARE(rest, QRect(16, 16, 192, 24));

    // The click goes to the card around the field, which has to pass the focus on to the line
    // edit.
    QTest::mouseClick(screen->findChild<QWidget *>("cf_pass"), Qt::LeftButton, {}, QPoint(250, 50));
    QTRY_VERIFY(field("cle_pass")->hasFocus());
    QCOMPARE(caption->geometry(), QRect(16, 8, 192, 16));
    QVERIFY(caption->styleSheet().contains("font-size: 12px"));

    // Tab goes on in the form's order; an empty field's caption comes back down.
    // The close button takes no focus, so that a key typed in a field never presses it.
    QStringList order;
    for (int i = 0; i < 3; ++i) {
        // Sent to whatever holds the focus at that moment, so each round starts where the last one
        // ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{"tb_eye", "pb_ok", "cle_login"}));
    QCOMPARE(caption->geometry(), rest);
    QVERIFY(caption->styleSheet().contains("font-size: 16px"));
    // A field that holds text keeps its caption up.
    auto *loginCaption = screen->findChild<QLabel *>("cl_login");
    // This field is still empty; its caption is up because the last Tab put the focus there.
    QCOMPARE(loginCaption->geometry(), QRect(16, 8, 192, 16));
    QTest::keyClicks(field("cle_login"), login);
    QTest::keyClick(field("cle_login"), Qt::Key_Return); // on to the password
    QTRY_VERIFY(field("cle_pass")->hasFocus());
    QCOMPARE(loginCaption->geometry(), QRect(16, 8, 192, 16));

    // Hidden into the tray with both fields filled, then shown anew: the emptied password's caption is back
    // over its field, the e-mail's above it for the keyboard.
    QTest::keyClicks(field("cle_pass"), "secret");
    // showEnter() runs while the window is hidden, so the captions must come out right without the
    // focus moving between visible fields.
    screen->hide();
    screen->showEnter();
    screen->show();
    QApplication::setActiveWindow(screen.get());
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    QTRY_VERIFY(field("cle_login")->hasFocus());
    QCOMPARE(caption->geometry(), rest);
    QVERIFY(caption->styleSheet().contains("font-size: 16px"));
    QCOMPARE(loginCaption->geometry(), QRect(16, 8, 192, 16));
}

// The class with Q_OBJECT is defined in a .cpp file, so its generated meta-object code has to be
// included after it.
QTEST_MAIN(TestAuthentication)
#include "tst_authentication.moc"
