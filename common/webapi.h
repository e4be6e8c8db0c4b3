#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The web API as both programs call it: JSON-RPC 2.0 bodies posted to strUrlAPI. Pure functions: the bodies
// as the peers know them byte for byte, the request, and the readers of the replies.
namespace webapi {

// Every request has a transfer time limit, so that a server that accepts and never answers cannot hold a
// device check (and the desktop program's busy screen) forever; its expiry reads as a transport error.
constexpr int transferTimeoutMs = 30000;

// The contents of a JSON string holding text (quotation marks, backslashes and control characters escaped),
// for substitution between the quotation marks of a fixed request text.
QString jsonEscaped(const QString &text);

struct Credentials
{
    QString login;
    QString password;
    bool isValid() const { return !login.isEmpty() && !password.isEmpty(); }
};

// The account's "login:password", split at the first colon: a login for HTTP Basic cannot contain one, a
// password may.
Credentials splitCredentials(const QString &credentials);

// "Basic " and the Base64 of the UTF-8 bytes of login, ":" and password: the bytes of the user data that the
// desktop program builds, whatever letters they hold.
QByteArray basicAuthorization(const Credentials &credentials);

// A POST request for the web API: Content-Type "application/json", the transfer time limit, no redirect
// followed, and valid credentials as an Authorization header sent with the first request, only over HTTPS
// (never in the clear; the network layer's own answer to a challenge would spell every letter outside
// Latin-1 as "?").
QNetworkRequest request(const QUrl &url, const Credentials &credentials = {}, int timeoutMs = transferTimeoutMs);

// The reply's error text fit for a log: Qt's own text carries the request URL with any user name and
// password in it, which must never reach a log line, a file or an upload.
QString errorText(QNetworkReply::NetworkError code, const QString &errorString, const QUrl &url);
QString errorText(const QNetworkReply *reply);

// The request bodies, each a fixed text with its parameters substituted as JSON strings.
QByteArray profileBody(const QString &uid, const QString &host, const QString &version, const QString &os,
                       const QString &address);
// The desktop program's test of e-mail and password: "getLimitedProfile" with five empty strings.
QByteArray loginCheckBody();
// The profile id goes in as a bare number (0 when the text is not one), so the body stays valid JSON.
QByteArray nicBody(const QString &profileId, const QString &host);
QByteArray myipBody();
QByteArray certificateBody();
QByteArray linuxSupportingBody();
QByteArray logBody(const QString &uid, const QString &line);

// "result" of a reply body; undefined when the body is not a JSON object or carries none.
QJsonValue result(const QByteArray &body);

// "error"."code" of a reply body; 0 when there is none or it is not a number.
int errorCode(const QByteArray &body);

// What a reply to a call made with the account's credentials says about them.
enum class Answer
{
    Accepted,
    // The server refused the credentials: HTTP 401, or error code 401 in the reply.
    Refused,
    // No word on the credentials: no answer in time, no connection, TLS failed, an HTTP error of the server.
    Unavailable,
};
// body: what could be read of the reply (nothing from one that was aborted).
Answer answerOf(QNetworkReply::NetworkError error, int httpStatus, const QByteArray &body);
// The same for a finished reply; reads its body only while the reply is still open.
Answer answerOf(QNetworkReply *reply);

// A JSON number that is a whole number within [min, max], or nothing.
bool toInteger(const QJsonValue &value, qint64 min, qint64 max, qint64 *out);

// "result" of "getLimitedProfile": [UID, token, profile id]. A missing or out-of-range number reads as 0; the
// token is a signed 32-bit value on the wire, kept as the same 32 bits unsigned.
struct Profile
{
    QString uid;
    quint32 token = 0;
    qint32 profileId = 0;
};
Profile profileOf(const QByteArray &body);

// "result"."url", "checksum" and "current" of "getLinuxSupporting" ("current" 0 when missing or not a number).
struct Offer
{
    QUrl url;
    QByteArray checksum;
    qint64 current = 0;
};
Offer offerOf(const QByteArray &body);

// A device UID fit to be stored and sent with every log line: 1 to maxUidLength characters, each an ASCII
// letter, a digit or one of "-_.:+/=@{}~".
constexpr int maxUidLength = 256;
bool isValidUid(const QString &uid);

// A value from outside described for a log line without repeating it: its length and a short prefix in
// which anything but printable ASCII reads as "?".
QString describe(const QString &value);

} // namespace webapi
