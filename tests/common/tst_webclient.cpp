#include "sandboxguard.h"
#include "webapistandin.h"
#include "webclient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QtTest>

namespace {
const QUrl api(QStringLiteral("https://cloud.test/api/json/v2"));

QStringList logged;
QtMessageHandler previousHandler = nullptr;

void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category may be null, so it is tested first; the QByteArray makes this a comparison of
    // text and not of pointers.
    if (context.category && QByteArray(context.category) == "WEBCLIENT")
        logged.append(message);
    // Passes the message on, so the usual test output stays complete; previousHandler has to be
    // set by then.
    previousHandler(type, context, message);
}
} // namespace

// WebClient against the stand-in web API over real HTTPS.
class TestWebClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void credentialsArriveInUtf8_data();
    void credentialsArriveInUtf8();
    void credentialsNeverFollowARedirect();
    void credentialsAreWithheldFromPlainHttp();

private:
    WebApiStandin webApi;
};

void TestWebClient::initTestCase()
{
    REQUIRE_SANDBOX();
    QVERIFY(webApi.start());
}

void TestWebClient::credentialsArriveInUtf8_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("asUrl"); // the network layer's own answer to the challenge, for comparison
    QTest::addColumn<QString>("refusal");

    QTest::newRow("Cyrillic and a colon") << "Пароль:ёж 2" << false << QString();
    QTest::newRow("Latin-1 letters") << "pässwörd" << false << QString();
    QTest::newRow("Cyrillic as URL credentials: every letter a \"?\"") << "Пароль:ёж 2" << true << "latin-1";
    QTest::newRow("Latin-1 letters as URL credentials") << "pässwörd" << true << "latin-1";
}

void TestWebClient::credentialsArriveInUtf8()
{
    QFETCH(QString, password);
    QFETCH(bool, asUrl);
    QFETCH(QString, refusal);
    const QString login = QStringLiteral("ivan@example.test");
    webApi.configure(
        QJsonObject{{"accounts", QJsonObject{{login, QJsonObject{{"password", password}, {"agent_limit", 1}}}}}});

    WebClient client(api);
    QNetworkAccessManager plain;
    QNetworkReply *reply = nullptr;
    // Credentials in the URL are used by the network layer only once the server has challenged it,
    // and then in Latin-1. WebClient sends its header unasked.
    if (asUrl) {
        QUrl url = api;
        url.setUserName(login, QUrl::DecodedMode);
        url.setPassword(password, QUrl::DecodedMode);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = plain.post(request, webapi::loginCheckBody());
    } else {
        reply = client.post(webapi::loginCheckBody(), {login, password});
    }
    // Watching after the post is early enough, because the signal is delivered from the event
    // loop, which first runs in wait().
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    // The deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();

    const QJsonObject state = webApi.state();
    if (refusal.isEmpty()) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(webApi.calls().size(), 1);
        QCOMPARE(webApi.calls().at(0)[QLatin1String("login")].toString(), login);
        QCOMPARE(state.value(QLatin1String("challenges")).toInt(), 0); // sent with the first request
    } else {
        QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(webApi.calls().size(), 0);
        QCOMPARE(state.value(QLatin1String("rejected"))[0][QLatin1String("reason")].toString(), refusal);
    }
}

void TestWebClient::credentialsNeverFollowARedirect()
{
    // A bare TCP listener is enough: a mere attempt to connect would show that the redirect was
    // followed.
    QTcpServer elsewhere;
    QVERIFY(elsewhere.listen(QHostAddress::LocalHost));
    const QString location = QStringLiteral("https://127.0.0.1:%1/collect").arg(elsewhere.serverPort());
    // Status 307 keeps method and body, so a client that followed it would repeat the whole POST
    // at the new place.
    webApi.configure(QJsonObject{
        {"accounts", QJsonObject{{"alice@example.test", QJsonObject{{"password", "s3cret"}}}}},
        {"faults", QJsonArray{QJsonObject{{"kind", "redirect"}, {"status", 307}, {"location", location}}}}});

    WebClient client(api);
    QNetworkReply *reply = client.post(webapi::loginCheckBody(), {QStringLiteral("alice@example.test"), "s3cret"});
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    reply->deleteLater();
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 307);
    // Gives a late connection half a second to arrive, with the event loop running so that the
    // listener can notice it.
    QTest::qWait(500);
    QVERIFY(!elsewhere.hasPendingConnections());
}

void TestWebClient::credentialsAreWithheldFromPlainHttp()
{
    previousHandler = qInstallMessageHandler(recordLog);
    WebClient client(QUrl(QStringLiteral("http://127.0.0.9:81/api/json/v2"))); // nothing listens there
    // Two requests by the same client, so that a warning repeated for each request would show up
    // as a second line.
    for (int i = 0; i < 2; ++i) {
        QNetworkReply *reply = client.post(webapi::loginCheckBody(), {QStringLiteral("alice@example.test"), "s3cret"});
        QVERIFY(!reply->request().hasRawHeader("Authorization"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A failed connection also ends in finished(), so this waits for the end of the request,
        // not for success.
        QVERIFY(finished.wait(20000));
        reply->deleteLater();
    }
    // Put back before the comparison, because a failing QCOMPARE returns at once.
    qInstallMessageHandler(previousHandler);
    // Said once, not at every request.
    QCOMPARE(logged, QStringList{"CREDENTIALS WITHHELD: the web API is not HTTPS: http://127.0.0.9:81/api/json/v2"});
}

QTEST_GUILESS_MAIN(TestWebClient)
#include "tst_webclient.moc"
