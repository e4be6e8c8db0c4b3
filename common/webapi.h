#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The web API as both programs call it: JSON-RPC 2.0 bodies posted to strUrlAPI.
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

// A POST request for the web API: Content-Type "application/json", the transfer time limit, and the
// credentials (if any) as the URL's user name and password, taken literally.
QNetworkRequest request(const QString &url, const Credentials &credentials = {}, int timeoutMs = transferTimeoutMs);

// The reply's error text fit for a log: Qt's own text carries the request URL with its user name and
// password, which must never reach a log line, a file or an upload.
QString errorText(QNetworkReply::NetworkError code, const QString &errorString, const QUrl &url);
QString errorText(const QNetworkReply *reply);

// "result" of a reply body; undefined when the body is not a JSON object or carries none.
QJsonValue result(const QByteArray &body);

// A JSON number that is a whole number within [min, max], or nothing.
bool toInteger(const QJsonValue &value, qint64 min, qint64 max, qint64 *out);

} // namespace webapi
