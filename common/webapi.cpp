/*
 * Builds the JSON-RPC bodies and the network request that carries them, and turns replies back
 * into plain values. It sends nothing itself and keeps no state between calls: a caller posts a
 * body with the request and passes the reply to the readers. Bodies are framed in one place, and
 * free text from a caller enters them only through the escaping helper. The readers of reply
 * bodies do not report malformed input but fall back to empty, undefined or zero values, so a
 * caller cannot tell a missing number from a real 0.
 */
#include "webapi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>

#include <cmath>
#include <limits>

namespace webapi {

namespace {

// The envelope every body shares: one blank after the first comma, none elsewhere.
QByteArray envelope(const char *method, const QString &params)
{
    // The two-argument arg() fills both places in one pass, so a "%1" inside a parameter's text
    // stays as it is.
    return QStringLiteral("{\"id\":0, \"jsonrpc\":\"2.0\",\"method\":\"%1\",\"params\":[%2]}")
        .arg(QLatin1String(method), params)
        .toUtf8();
}

// String parameters, each between quotation marks, separated by a comma and a blank.
QString strings(const QStringList &values)
{
    QStringList quoted;
    for (const QString &value : values)
        quoted << QLatin1Char('"') + jsonEscaped(value) + QLatin1Char('"');
    return quoted.join(QStringLiteral(", "));
}

qint64 integerAt(const QJsonArray &array, int index, qint64 min, qint64 max)
{
    qint64 value = 0;
    // An index past the end of the array gives an undefined value, which toInteger() refuses, so a
    // short array reads as 0.
    return toInteger(array.at(index), min, max, &value) ? value : 0;
}

constexpr qint64 int32Min = std::numeric_limits<qint32>::min();
constexpr qint64 int32Max = std::numeric_limits<qint32>::max();
constexpr qint64 uint32Max = std::numeric_limits<quint32>::max();

} // namespace

QString jsonEscaped(const QString &text)
{
    // The JSON writer's own string encoding, without the brackets and quotation marks around it: ["..."]
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Cuts two bytes from each end: ["ab"] is 6 bytes, and mid(2, 2) leaves ab.
    return QString::fromUtf8(json.mid(2, json.size() - 4));
}

Credentials splitCredentials(const QString &credentials)
{
    const int colon = credentials.indexOf(QLatin1Char(':'));
    // Without a colon the whole text becomes the login and the password stays empty, so isValid()
    // is false and request() adds no header. "a:b:c" gives "a" and "b:c".
    if (colon < 0)
        return {credentials, QString()};
    return {credentials.left(colon), credentials.mid(colon + 1)};
}

QByteArray basicAuthorization(const Credentials &credentials)
{
    return "Basic " + (credentials.login + QLatin1Char(':') + credentials.password).toUtf8().toBase64();
}

QNetworkRequest request(const QUrl &url, const Credentials &credentials, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(timeoutMs);
    // A redirect would take the header along to wherever it points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (credentials.isValid() && url.scheme() == QLatin1String("https"))
        request.setRawHeader("Authorization", basicAuthorization(credentials));
    return request;
}

QString errorText(QNetworkReply::NetworkError code, const QString &errorString, const QUrl &url)
{
    if (url.userInfo().isEmpty())
        return errorString;
    const QString safeUrl = url.toString(QUrl::RemoveUserInfo);
    QString text = errorString;
    // The error text may spell the URL in several ways. The display forms drop only the password,
    // so they still show the user name and are replaced too.
    for (const QString &form : {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString(),
                                url.toDisplayString(QUrl::FullyEncoded)})
        text.replace(form, safeUrl);
    // Any trace of the user information left (the URL spelt some other way): say less rather than leak it.
    for (const QString &secret : {url.userName(QUrl::FullyDecoded), url.userName(QUrl::FullyEncoded),
                                  url.password(QUrl::FullyDecoded), url.password(QUrl::FullyEncoded)}) {
        // A very short secret can match by chance; the text is then reduced to the error's name
        // without need, which loses detail but reveals nothing.
        if (!secret.isEmpty() && text.contains(secret)) {
            const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
            return QStringLiteral("%1 (%2)").arg(name ? QString::fromLatin1(name) : QString::number(code), safeUrl);
        }
    }
    return text;
}

QString errorText(const QNetworkReply *reply)
{
    const QString text = errorText(reply->error(), reply->errorString(), reply->request().url());
    // Where the two URLs differ, the second pass works on the output of the first, so the user
    // information of both is removed.
    return reply->url() == reply->request().url() ? text : errorText(reply->error(), text, reply->url());
}

QByteArray profileBody(const QString &uid, const QString &host, const QString &version, const QString &os,
                       const QString &address)
{
    return envelope("getLimitedProfile", strings({uid, host, version, os, address}));
}

QByteArray loginCheckBody()
{
    // No blanks after these commas, unlike what strings() produces: building this from five empty
    // strings would change the bytes sent.
    return envelope("getLimitedProfile", QStringLiteral("\"\",\"\",\"\",\"\",\"\""));
}

QByteArray nicBody(const QString &profileId, const QString &host)
{
    bool ok = false;
    // Fails for empty text, for trailing letters such as "12a" and for a number beyond 64 bits;
    // each is sent as 0.
    const qint64 number = profileId.toLongLong(&ok);
    return envelope("updateNic", QString::number(ok ? number : 0) + QStringLiteral(", ") + strings({host}));
}

QByteArray myipBody()
{
    return envelope("myip", QString());
}

QByteArray certificateBody()
{
    return envelope("getSSLCertificate", QString());
}

QByteArray linuxSupportingBody()
{
    return envelope("getLinuxSupporting", QString());
}

QByteArray logBody(const QString &uid, const QString &line)
{
    return envelope("sendLog", strings({uid, line, QString()}));
}

QJsonValue result(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return QJsonValue(QJsonValue::Undefined);
    return document.object().value(QLatin1String("result"));
}

int errorCode(const QByteArray &body)
{
    // Each step turns a wrong type into an empty object, so an unparsable body, or one without an
    // error, ends at code 0.
    const QJsonObject error = QJsonDocument::fromJson(body).object().value(QLatin1String("error")).toObject();
    return error.value(QLatin1String("code")).toInt(0);
}

Answer answerOf(QNetworkReply::NetworkError error, int httpStatus, const QByteArray &body)
{
    // Must come before the transport error: HTTP 401 sets one as well and would read as
    // Unavailable, while a 401 inside a successful HTTP reply would read as Accepted.
    if (httpStatus == 401 || errorCode(body) == 401)
        return Answer::Refused;
    return error == QNetworkReply::NoError ? Answer::Accepted : Answer::Unavailable;
}

Answer answerOf(QNetworkReply *reply)
{
    // An aborted reply is closed: reading it only draws a warning from the network layer.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    // Reading consumes the body, so the caller cannot read it from the reply again. Without an
    // HTTP status the attribute converts to 0.
    return answerOf(reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), body);
}

bool toInteger(const QJsonValue &value, qint64 min, qint64 max, qint64 *out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The range is tested before the cast, because converting a double outside the range of qint64
    // is undefined. 1.5 fails the whole-number test, and *out is left alone on failure.
    if (std::trunc(number) != number || number < double(min) || number > double(max))
        return false;
    *out = qint64(number);
    return true;
}

Profile profileOf(const QByteArray &body)
{
    const QJsonArray array = result(body).toArray();
    Profile profile;
    profile.uid = array.at(0).toString();
    // The range spans signed and unsigned 32-bit values, so -1 and 4294967295 both give the token
    // 4294967295.
    profile.token = quint32(integerAt(array, 1, int32Min, uint32Max));
    profile.profileId = qint32(integerAt(array, 2, int32Min, int32Max));
    return profile;
}

Offer offerOf(const QByteArray &body)
{
    const QJsonObject object = result(body).toObject();
    Offer offer;
    offer.url = QUrl(object.value(QLatin1String("url")).toString(), QUrl::TolerantMode);
    offer.checksum = object.value(QLatin1String("checksum")).toString().toUtf8();
    // toInt() also gives 0 for a fraction or a number beyond the range of int.
    offer.current = object.value(QLatin1String("current")).toInt(0);
    return offer;
}

bool isValidUid(const QString &uid)
{
    if (uid.isEmpty() || uid.size() > maxUidLength)
        return false;
    for (const QChar c : uid) {
        const char16_t u = c.unicode();
        // Explicit ASCII ranges, since QChar's own letter test would also accept letters such as
        // "é".
        const bool alphanumeric = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alphanumeric && !QStringLiteral("-_.:+/=@{}~").contains(c))
            return false;
    }
    return true;
}

QString describe(const QString &value)
{
    constexpr int prefixLength = 16;
    QString prefix = value.left(prefixLength);
    for (QChar &c : prefix) {
        // The quotation mark is replaced too, so that the value cannot appear to end the quoted
        // prefix early.
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('"'))
            c = QLatin1Char('?');
    }
    // The length goes in first, then the prefix and the dots in one pass, so a "%3" within the
    // prefix is not taken for a place to fill. A value of 20 letters "a" reads as 20 characters,
    // 16 of them shown, then the dots.
    return QStringLiteral("%1 characters, beginning \"%2\"%3")
        .arg(value.size())
        .arg(prefix, value.size() > prefixLength ? QStringLiteral("...") : QString());
}

} // namespace webapi
