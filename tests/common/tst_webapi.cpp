/*
 * Checks the webapi functions by themselves: text or JSON goes in, a value, a request body or a
 * prepared request comes out, and nothing is sent over a network. The tests come mostly in pairs,
 * where QtTest calls the slot ending in _data first to fill a table and then runs its partner once
 * for each row. The rows list the ordinary input together with the odd ones, such as empty,
 * malformed or out of range, so they also record what the functions return instead of failing. The
 * test object keeps no state of its own, so rows and tests do not depend on their order.
 */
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
    void bodiesAreTheFixedTexts_data();
    void bodiesAreTheFixedTexts();
    void credentialsTravelAsUtf8BasicOverHttpsOnly_data();
    void credentialsTravelAsUtf8BasicOverHttpsOnly();
    void errorTextCarriesNoUserInformation_data();
    void errorTextCarriesNoUserInformation();
    void resultOfAReply();
    void repliesRead_data();
    void repliesRead();
    void answerSaysWhatBecameOfTheCredentials_data();
    void answerSaysWhatBecameOfTheCredentials();
    void uidsFitToStore_data();
    void uidsFitToStore();
    void integersWithinRange_data();
    void integersWithinRange();
};

void TestWebApi::credentialsSplitAtTheFirstColon_data()
{
    // Values are streamed into a row in the order of these columns and with exactly these types,
    // while QFETCH finds them by name, so a renamed column must be renamed in both slots.
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "alice@example.test:s3cret"
                           << "alice@example.test"
                           << "s3cret" << true;
    // Only the first colon divides: "bob:pa:ss:" gives "bob" and everything after it, the last
    // colon included.
    QTest::newRow("colons in the password") << "bob:pa:ss:"
                                            << "bob"
                                            << "pa:ss:" << true;
    QTest::newRow("password of colons") << "bob::"
                                        << "bob"
                                        << ":" << true;
    // Without a colon the whole text becomes the login and the password stays empty, which makes
    // the pair invalid.
    QTest::newRow("no colon") << "alice"
                              << "alice"
                              << "" << false;
    QTest::newRow("empty password") << "alice:"
                                    << "alice"
                                    << "" << false;
    QTest::newRow("empty login") << ":s3cret"
                                 << ""
                                 << "s3cret" << false;
    // The first colon stands at position 0, so the login is empty and the other two colons are the
    // password; the empty login alone makes the pair invalid.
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
    // Both parts are compared for invalid pairs too, so an incomplete input must still come back
    // split and not as two empty texts.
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
    // The line feed is one character in the input and two in the result, a backslash and an "n": 7
    // characters become 8.
    QTest::newRow("line feed") << "a line\n"
                               << "a line\\n";
    QTest::newRow("quotation mark and backslash") << "say \"hi\" \\o/"
                                                  << "say \\\"hi\\\" \\\\o/";
    // Tab and carriage return have short escapes in JSON; U+0001 has none and takes the
    // six-character form.
    QTest::newRow("control characters") << QStringLiteral("\t\x01\r") << "\\t\\u0001\\r";
    QTest::newRow("Cyrillic stays as it is") << "Лимит агентов"
                                             << "Лимит агентов";
    // Text like "%1" would be replaced if the result were filled in with QString::arg()
    // afterwards, so it has to come through untouched.
    QTest::newRow("placeholder stays text") << "%1 %2"
                                            << "%1 %2";
}

void TestWebApi::escapedTextReadsBackUnchanged()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(webapi::jsonEscaped(text), escaped);
    // jsonEscaped() returns the text without surrounding quotation marks, so they are added here;
    // the array around them lets the parser hand the text back as element 0.
    const QByteArray json = "[\"" + webapi::jsonEscaped(text).toUtf8() + "\"]";
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.array().at(0).toString(), text);
}

void TestWebApi::bodiesAreTheFixedTexts_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("confirmation") << webapi::profileBody("dev-1", "", "", "", "")
                                  << QByteArray(R"({"id":0, "jsonrpc":"2.0","method":"getLimitedProfile",)"
                                                R"("params":["dev-1", "", "", "", ""]})");
    // The host name holds both a quotation mark, which must be escaped, and "%1", which must not
    // be taken for a placeholder when the later parameters are filled in. In the raw string the
    // backslash is a character of the body.
    QTest::newRow("registration, text escaped")
        << webapi::profileBody("", "host \"%1\"", "0.1.0", "Debian Linux", "203.0.113.7")
        << QByteArray(R"({"id":0, "jsonrpc":"2.0","method":"getLimitedProfile",)"
                      R"("params":["", "host \"%1\"", "0.1.0", "Debian Linux", "203.0.113.7"]})");
    // Five empty parameters as in profileBody(), but with no blanks after the commas. The
    // comparison is by bytes, so the two bodies are not interchangeable here.
    QTest::newRow("login check") << webapi::loginCheckBody()
                                 << QByteArray(R"({"id":0, "jsonrpc":"2.0","method":"getLimitedProfile",)"
                                               R"("params":["","","","",""]})");
    // The profile id comes in as text and goes out as a bare JSON number, "77" as 77, while the
    // name stays quoted and in UTF-8.
    QTest::newRow("updateNic") << webapi::nicBody("77", "агент")
                               << QByteArray(
                                      R"({"id":0, "jsonrpc":"2.0","method":"updateNic","params":[77, "агент"]})");
    // "7x" is not read as 7: text that is not a number as a whole becomes 0, which keeps the body
    // valid JSON.
    QTest::newRow("updateNic, profile id not a number")
        << webapi::nicBody("7x", "h")
        << QByteArray(R"({"id":0, "jsonrpc":"2.0","method":"updateNic","params":[0, "h"]})");
    QTest::newRow("myip") << webapi::myipBody()
                          << QByteArray(R"({"id":0, "jsonrpc":"2.0","method":"myip","params":[]})");
    QTest::newRow("getSSLCertificate") << webapi::certificateBody()
                                       << QByteArray(
                                              R"({"id":0, "jsonrpc":"2.0","method":"getSSLCertificate","params":[]})");
    QTest::newRow("getLinuxSupporting")
        << webapi::linuxSupportingBody()
        << QByteArray(R"({"id":0, "jsonrpc":"2.0","method":"getLinuxSupporting","params":[]})");
    // The log text ends in a real line feed; in the expected raw string the same place holds a
    // backslash and an "n". The third parameter is an empty text.
    QTest::newRow("sendLog") << webapi::logBody("c0ffee", "x | DBG | A: b\n")
                             << QByteArray(R"({"id":0, "jsonrpc":"2.0","method":"sendLog",)"
                                           R"("params":["c0ffee", "x | DBG | A: b\n", ""]})");
}

void TestWebApi::bodiesAreTheFixedTexts()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    // The byte comparison pins spacing and order; the parse after it shows that the expected text
    // is itself valid JSON.
    QCOMPARE(body, expected);
    QJsonParseError error;
    QJsonDocument::fromJson(body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestWebApi::credentialsTravelAsUtf8BasicOverHttpsOnly_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("authorization"); // empty: none

    // The user data of the desktop program: Base64 of the UTF-8 bytes of login, ":" and password.
    const QByteArray ivan = "Basic " + QByteArray("ivan@example.test:Пароль:ёж 2").toBase64();
    // The password may contain colons because a reader splits at the first one, and this login has
    // none.
    QTest::newRow("HTTPS, Cyrillic and a colon") << "https://cloud.test/api/json/v2"
                                                 << "ivan@example.test"
                                                 << "Пароль:ёж 2" << ivan;
    // The Base64 is spelt out here instead of computed, so this row does not lean on toBase64() as
    // the one above does.
    QTest::newRow("HTTPS, Latin") << "https://cloud.test/api/json/v2"
                                  << "alice@example.test"
                                  << "s3cret" << QByteArray("Basic YWxpY2VAZXhhbXBsZS50ZXN0OnMzY3JldA==");
    QTest::newRow("plain HTTP: never") << "http://cloud.test/api/json/v2"
                                       << "alice@example.test"
                                       << "s3cret" << QByteArray();
    // A login without a password sends no header at all, not one with an empty password.
    QTest::newRow("no password") << "https://cloud.test/api/json/v2"
                                 << "alice@example.test" << QString() << QByteArray();
    QTest::newRow("none") << "https://cloud.test/api/json/v2" << QString() << QString() << QByteArray();
}

void TestWebApi::credentialsTravelAsUtf8BasicOverHttpsOnly()
{
    QFETCH(QString, url);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QByteArray, authorization);
    const QNetworkRequest request = webapi::request(QUrl(url), {login, password});
    // rawHeader() returns an empty array for a header that was never set, which is how the rows
    // with an empty column pass.
    QCOMPARE(request.rawHeader("Authorization"), authorization);
    QVERIFY(request.url().userInfo().isEmpty()); // never the network layer's Latin-1 answer to a challenge
    QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));
    // The timeout is in milliseconds, so 30 seconds.
    QCOMPARE(request.transferTimeout(), 30000);
    // A redirect would carry the header to wherever it points.
    QCOMPARE(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
             int(QNetworkRequest::ManualRedirectPolicy));
}

void TestWebApi::errorTextCarriesNoUserInformation_data()
{
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<QString>("expected");

    // The password is made of characters that have a meaning in a URL, plus a blank. DecodedMode
    // takes them literally and leaves the encoding to QUrl.
    QUrl url(QStringLiteral("https://cloud.test/api/json/v2"));
    url.setUserName(QStringLiteral("alice@example.test"), QUrl::DecodedMode);
    url.setPassword(QStringLiteral("p:w@/ x"), QUrl::DecodedMode);
    const QString safe = QStringLiteral("https://cloud.test/api/json/v2");
    // As Qt writes it: the URL in its default form, user name and password included.
    QTest::newRow("HTTP error") << "Error transferring " + url.toString() + " - server replied: Forbidden"
                                << "Error transferring " + safe + " - server replied: Forbidden";
    // The fully encoded form spells the same password differently, the blank as %20 for one, so
    // errorText() has to recognise both spellings.
    QTest::newRow("encoded URL") << "Error transferring " + url.toString(QUrl::FullyEncoded) + " - x"
                                 << "Error transferring " + safe + " - x";
    QTest::newRow("no URL") << "Host requires authentication"
                            << "Host requires authentication";
    // Here the password stands outside a URL. The message is then dropped as a whole and replaced
    // by the name of the error and the URL without user information.
    QTest::newRow("password spelt otherwise") << "bad p:w@/ x"
                                              << "AuthenticationRequiredError (" + safe + ")";
}

void TestWebApi::errorTextCarriesNoUserInformation()
{
    QFETCH(QString, errorString);
    QFETCH(QString, expected);
    // The same URL as in the data slot. The two must stay alike, or errorText() would be given
    // other credentials than the rows contain.
    QUrl url(QStringLiteral("https://cloud.test/api/json/v2"));
    url.setUserName(QStringLiteral("alice@example.test"), QUrl::DecodedMode);
    url.setPassword(QStringLiteral("p:w@/ x"), QUrl::DecodedMode);
    const QString text = webapi::errorText(QNetworkReply::AuthenticationRequiredError, errorString, url);
    QCOMPARE(text, expected);
    // Looks for fragments, the password both plain and percent-encoded, so that a partly removed
    // secret is found as well. It also guards the expected column, since the text already equals
    // it at this point.
    for (const QString &secret : {QStringLiteral("p:w"), QStringLiteral("p%3Aw"), QStringLiteral("alice")})
        QVERIFY2(!text.contains(secret), qPrintable(text));
}

void TestWebApi::resultOfAReply()
{
    QCOMPARE(webapi::result(R"({"result": ["dev-1", 5, 6]})").toArray(), QJsonArray({"dev-1", 5, 6}));
    // Undefined stands for "no result" in all the cases from here on: an error reply, a body that
    // is not JSON, a top-level array and an empty body.
    QVERIFY(webapi::result(R"({"error": {"code": 401}})").isUndefined());
    QVERIFY(webapi::result("<html>busy</html>").isUndefined());
    // The word "result" as an array element is not a key, so this must not be mistaken for a reply
    // with a result.
    QVERIFY(webapi::result(R"(["result"])").isUndefined());
    QVERIFY(webapi::result("").isUndefined());
}

void TestWebApi::repliesRead_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<uint>("token");
    QTest::addColumn<int>("profileId");
    QTest::addColumn<int>("errorCode");

    // The result array is read by position: UID, token, profile id.
    QTest::newRow("registration") << QByteArray(R"({"result": ["dev-1", 5000, 77]})") << "dev-1" << 5000u << 77 << 0;
    // A negative token is taken as unsigned: 4294967296 - 2 = 4294967294.
    QTest::newRow("negative token: the same 32 bits")
        << QByteArray(R"({"result": ["d", -2, 1]})") << "d" << 4294967294u << 1 << 0;
    // 4294967296 is one more than 32 bits can hold, and "77" is text and is not converted. Each
    // becomes 0 by itself, while the UID beside them is kept.
    QTest::newRow("numbers out of range or text read as 0")
        << QByteArray(R"({"result": ["d", 4294967296, "77"]})") << "d" << 0u << 0 << 0;
    // The profile id is a signed int, so 2147483648 is already one too many, although the same
    // number would fit the token.
    QTest::newRow("profile id beyond 32 bits")
        << QByteArray(R"({"result": ["d", 1, 2147483648]})") << "d" << 1u << 0 << 0;
    QTest::newRow("UID not text") << QByteArray(R"({"result": [42, 1, 2]})") << "" << 1u << 2 << 0;
    QTest::newRow("wrong login") << QByteArray(R"({"error": {"code": 401, "message": "no"}})") << "" << 0u << 0 << 401;
    QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << "" << 0u << 0 << 0;
    // A code given as text reads as 0, the same value as for a reply without an error.
    QTest::newRow("error code not a number") << QByteArray(R"({"error": {"code": "401"}})") << "" << 0u << 0 << 0;
}

void TestWebApi::repliesRead()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, uid);
    QFETCH(uint, token);
    QFETCH(int, profileId);
    QFETCH(int, errorCode);
    // The same body goes to both functions, so a good reply must also give error code 0 and a
    // refusal an empty profile.
    const webapi::Profile profile = webapi::profileOf(body);
    QCOMPARE(profile.uid, uid);
    QCOMPARE(profile.token, token);
    QCOMPARE(profile.profileId, profileId);
    QCOMPARE(webapi::errorCode(body), errorCode);
}

void TestWebApi::answerSaysWhatBecameOfTheCredentials_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("answer");
    const QByteArray refusal = R"({"error": {"code": 401, "message": "no"}})";
    const int accepted = int(webapi::Answer::Accepted);
    const int refused = int(webapi::Answer::Refused);
    const int unavailable = int(webapi::Answer::Unavailable);
    QTest::newRow("a result") << int(QNetworkReply::NoError) << 200 << QByteArray(R"({"result": 1})") << accepted;
    // Only code 401 speaks about the credentials; with another error the server has still let them
    // pass.
    QTest::newRow("another error code") << int(QNetworkReply::NoError) << 200
                                        << QByteArray(R"({"error": {"code": -32000}})") << accepted;
    QTest::newRow("not JSON") << int(QNetworkReply::NoError) << 200 << QByteArray("<html>") << accepted;
    QTest::newRow("error code 401") << int(QNetworkReply::NoError) << 200 << refusal << refused;
    // The body holds no error code, so the refusal has to come from the HTTP side alone.
    QTest::newRow("HTTP 401") << int(QNetworkReply::AuthenticationRequiredError) << 401 << QByteArray("no") << refused;
    QTest::newRow("HTTP 500") << int(QNetworkReply::InternalServerError) << 500 << QByteArray() << unavailable;
    // The body outweighs the HTTP status: without the code 401 in it, a server error counts as
    // unavailable, as in the row above.
    QTest::newRow("HTTP 503 with a 401 text is still a refusal")
        << int(QNetworkReply::ServiceUnavailableError) << 503 << refusal << refused;
    // Status 0 goes with the failures in which no HTTP response arrived.
    QTest::newRow("aborted") << int(QNetworkReply::OperationCanceledError) << 0 << QByteArray() << unavailable;
    QTest::newRow("TLS") << int(QNetworkReply::SslHandshakeFailedError) << 0 << QByteArray() << unavailable;
    QTest::newRow("no network") << int(QNetworkReply::HostNotFoundError) << 0 << QByteArray() << unavailable;
}

void TestWebApi::answerSaysWhatBecameOfTheCredentials()
{
    QFETCH(int, error);
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(int, answer);
    QCOMPARE(int(webapi::answerOf(QNetworkReply::NetworkError(error), httpStatus, body)), answer);
}

void TestWebApi::uidsFitToStore_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("described");

    // A description quotes at most the first 16 characters and adds dots only if something was cut
    // off.
    QTest::newRow("hexadecimal") << "3f2a9c0e5b7d4e1f8a6b2c9d0e1f2a3b" << true
                                 << "32 characters, beginning \"3f2a9c0e5b7d4e1f\"...";
    QTest::newRow("GUID in braces") << "{3F2A9C0E-5B7D-4E1F-8A6B-2C9D0E1F2A3B}" << true
                                    << "38 characters, beginning \"{3F2A9C0E-5B7D-4\"...";
    // At 17 characters this is the shortest text that is cut: the final "i" is missing from the
    // description.
    QTest::newRow("Base64 and signs") << "a+b/c=d_e.f:g@h~i" << true
                                      << "17 characters, beginning \"a+b/c=d_e.f:g@h~\"...";
    // This row and the next pin the limit: 256 characters are accepted, 257 are not.
    QTest::newRow("longest") << QString(256, 'u') << true << "256 characters, beginning \"uuuuuuuuuuuuuuuu\"...";
    QTest::newRow("too long") << QString(257, 'u') << false << "257 characters, beginning \"uuuuuuuuuuuuuuuu\"...";
    QTest::newRow("empty") << "" << false << "0 characters, beginning \"\"";
    // The line feed is shown as "?", so the description stays on one line.
    QTest::newRow("line feed") << "dev\n1" << false << "5 characters, beginning \"dev?1\"";
    // A blank makes the UID invalid but is printable, so the description shows it as it is.
    QTest::newRow("blank") << "dev 1" << false << "5 characters, beginning \"dev 1\"";
    // The quotation mark would look like the end of the quoted text and becomes "?"; the backslash
    // stays.
    QTest::newRow("quotation mark and backslash") << "a\"b\\" << false << "4 characters, beginning \"a?b\\\"";
    // The length is passed because the conversion would otherwise stop at the NUL and yield just
    // "a".
    QTest::newRow("NUL") << QString::fromUtf8("a\0b", 3) << false << "3 characters, beginning \"a?b\"";
    QTest::newRow("not ASCII") << "устройство" << false << "10 characters, beginning \"??????????\"";
}

void TestWebApi::uidsFitToStore()
{
    QFETCH(QString, uid);
    QFETCH(bool, valid);
    QFETCH(QString, described);
    QCOMPARE(webapi::isValidUid(uid), valid);
    QCOMPARE(webapi::describe(uid), described);
}

void TestWebApi::integersWithinRange_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("number");
    QTest::newRow("positive") << QJsonValue(77) << true << qint64(77);
    QTest::newRow("negative") << QJsonValue(-2) << true << qint64(-2);
    // The upper bound itself is accepted; the next row is one above it. JSON numbers are doubles,
    // which hold both values exactly.
    QTest::newRow("largest unsigned 32 bits") << QJsonValue(4294967295.0) << true << qint64(4294967295);
    QTest::newRow("too large") << QJsonValue(4294967296.0) << false << qint64(0);
    // A fraction is refused and not rounded.
    QTest::newRow("fraction") << QJsonValue(1.5) << false << qint64(0);
    QTest::newRow("text") << QJsonValue("12") << false << qint64(0);
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << qint64(0);
}

void TestWebApi::integersWithinRange()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, ok);
    QFETCH(qint64, number);
    // Failing rows expect 0 here, so a refused value must not leave its number behind in the
    // output.
    qint64 out = 0;
    // The range joins signed and unsigned 32 bits, which lets both -2 and 4294967295 through.
    QCOMPARE(webapi::toInteger(value, -2147483648LL, 4294967295LL, &out), ok);
    QCOMPARE(out, number);
}

QTEST_GUILESS_MAIN(TestWebApi)
#include "tst_webapi.moc"
