#include "webapi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

class TestWebApi : public QObject
{
    Q_OBJECT

private slots:
    void credentialsSplitAtTheFirstColon_data();
    void credentialsSplitAtTheFirstColon();
    void escapedTextReadsBackUnchanged_data();
    void escapedTextReadsBackUnchanged();
    void requestCarriesTypeTimeLimitAndLiteralCredentials();
    void errorTextCarriesNoUserInformation_data();
    void errorTextCarriesNoUserInformation();
    void resultOfAReply();
    void integersWithinRange_data();
    void integersWithinRange();
};

void TestWebApi::credentialsSplitAtTheFirstColon_data()
{
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "alice@example.test:s3cret"
                           << "alice@example.test"
                           << "s3cret" << true;
    QTest::newRow("colons in the password") << "bob:pa:ss:"
                                            << "bob"
                                            << "pa:ss:" << true;
    QTest::newRow("password of colons") << "bob::"
                                        << "bob"
                                        << ":" << true;
    QTest::newRow("no colon") << "alice"
                              << "alice"
                              << "" << false;
    QTest::newRow("empty password") << "alice:"
                                    << "alice"
                                    << "" << false;
    QTest::newRow("empty login") << ":s3cret"
                                 << ""
                                 << "s3cret" << false;
    QTest::newRow("only colons") << ":::"
                                 << ""
                                 << "::" << false;
    QTest::newRow("empty") << ""
                           << ""
                           << "" << false;
}

void TestWebApi::credentialsSplitAtTheFirstColon()
{
    QFETCH(QString, credentials);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(bool, valid);
    const webapi::Credentials split = webapi::splitCredentials(credentials);
    QCOMPARE(split.login, login);
    QCOMPARE(split.password, password);
    QCOMPARE(split.isValid(), valid);
}

void TestWebApi::escapedTextReadsBackUnchanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << "CREATE"
                           << "CREATE";
    QTest::newRow("line feed") << "a line\n"
                               << "a line\\n";
    QTest::newRow("quotation mark and backslash") << "say \"hi\" \\o/"
                                                  << "say \\\"hi\\\" \\\\o/";
    QTest::newRow("control characters") << QStringLiteral("\t\x01\r") << "\\t\\u0001\\r";
    QTest::newRow("Cyrillic stays as it is") << "Лимит агентов"
                                             << "Лимит агентов";
    QTest::newRow("placeholder stays text") << "%1 %2"
                                            << "%1 %2";
}

void TestWebApi::escapedTextReadsBackUnchanged()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(webapi::jsonEscaped(text), escaped);
    const QByteArray json = "[\"" + webapi::jsonEscaped(text).toUtf8() + "\"]";
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.array().at(0).toString(), text);
}

void TestWebApi::requestCarriesTypeTimeLimitAndLiteralCredentials()
{
    const QNetworkRequest request =
        webapi::request(QStringLiteral("https://cloud.test/api/json/v2"), {"alice@example.test", "p%41:w@/ x"});
    QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));
    QCOMPARE(request.transferTimeout(), 30000);
    QCOMPARE(request.url().userName(), QStringLiteral("alice@example.test"));
    QCOMPARE(request.url().password(), QStringLiteral("p%41:w@/ x"));
    QCOMPARE(request.url().host(), QStringLiteral("cloud.test"));

    const QNetworkRequest anonymous = webapi::request(QStringLiteral("https://cloud.test/api/json/v2"));
    QVERIFY(anonymous.url().userInfo().isEmpty());
    QCOMPARE(anonymous.transferTimeout(), 30000);
}

void TestWebApi::errorTextCarriesNoUserInformation_data()
{
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<QString>("expected");

    QUrl url(QStringLiteral("https://cloud.test/api/json/v2"));
    url.setUserName(QStringLiteral("alice@example.test"), QUrl::DecodedMode);
    url.setPassword(QStringLiteral("p:w@/ x"), QUrl::DecodedMode);
    const QString safe = QStringLiteral("https://cloud.test/api/json/v2");
    // As Qt writes it: the URL in its default form, user name and password included.
    QTest::newRow("HTTP error") << "Error transferring " + url.toString() + " - server replied: Forbidden"
                                << "Error transferring " + safe + " - server replied: Forbidden";
    QTest::newRow("encoded URL") << "Error transferring " + url.toString(QUrl::FullyEncoded) + " - x"
                                 << "Error transferring " + safe + " - x";
    QTest::newRow("no URL") << "Host requires authentication"
                            << "Host requires authentication";
    QTest::newRow("password spelt otherwise") << "bad p:w@/ x"
                                              << "AuthenticationRequiredError (" + safe + ")";
}

void TestWebApi::errorTextCarriesNoUserInformation()
{
    QFETCH(QString, errorString);
    QFETCH(QString, expected);
    QUrl url(QStringLiteral("https://cloud.test/api/json/v2"));
    url.setUserName(QStringLiteral("alice@example.test"), QUrl::DecodedMode);
    url.setPassword(QStringLiteral("p:w@/ x"), QUrl::DecodedMode);
    const QString text = webapi::errorText(QNetworkReply::AuthenticationRequiredError, errorString, url);
    QCOMPARE(text, expected);
    for (const QString &secret : {QStringLiteral("p:w"), QStringLiteral("p%3Aw"), QStringLiteral("alice")})
        QVERIFY2(!text.contains(secret), qPrintable(text));
}

void TestWebApi::resultOfAReply()
{
    QCOMPARE(webapi::result(R"({"result": ["dev-1", 5, 6]})").toArray(), QJsonArray({"dev-1", 5, 6}));
    QVERIFY(webapi::result(R"({"error": {"code": 401}})").isUndefined());
    QVERIFY(webapi::result("<html>busy</html>").isUndefined());
    QVERIFY(webapi::result(R"(["result"])").isUndefined());
    QVERIFY(webapi::result("").isUndefined());
}

void TestWebApi::integersWithinRange_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("number");
    QTest::newRow("positive") << QJsonValue(77) << true << qint64(77);
    QTest::newRow("negative") << QJsonValue(-2) << true << qint64(-2);
    QTest::newRow("largest unsigned 32 bits") << QJsonValue(4294967295.0) << true << qint64(4294967295);
    QTest::newRow("too large") << QJsonValue(4294967296.0) << false << qint64(0);
    QTest::newRow("fraction") << QJsonValue(1.5) << false << qint64(0);
    QTest::newRow("text") << QJsonValue("12") << false << qint64(0);
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << qint64(0);
}

void TestWebApi::integersWithinRange()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, ok);
    QFETCH(qint64, number);
    qint64 out = 0;
    QCOMPARE(webapi::toInteger(value, -2147483648LL, 4294967295LL, &out), ok);
    QCOMPARE(out, number);
}

QTEST_GUILESS_MAIN(TestWebApi)
#include "tst_webapi.moc"
