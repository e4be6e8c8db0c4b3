#include "webapi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>

#include <cmath>

namespace webapi {

QString jsonEscaped(const QString &text)
{
    // The JSON writer's own string encoding, without the brackets and quotation marks around it: ["..."]
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(2, json.size() - 4));
}

Credentials splitCredentials(const QString &credentials)
{
    const int colon = credentials.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {credentials, QString()};
    return {credentials.left(colon), credentials.mid(colon + 1)};
}

QNetworkRequest request(const QString &url, const Credentials &credentials, int timeoutMs)
{
    QUrl target(url);
    if (credentials.isValid()) {
        target.setUserName(credentials.login, QUrl::DecodedMode);
        target.setPassword(credentials.password, QUrl::DecodedMode);
    }
    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(timeoutMs);
    return request;
}

QString errorText(QNetworkReply::NetworkError code, const QString &errorString, const QUrl &url)
{
    if (url.userInfo().isEmpty())
        return errorString;
    const QString safeUrl = url.toString(QUrl::RemoveUserInfo);
    QString text = errorString;
    for (const QString &form : {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString(),
                                url.toDisplayString(QUrl::FullyEncoded)})
        text.replace(form, safeUrl);
    // Any trace of the user information left (the URL spelt some other way): say less rather than leak it.
    for (const QString &secret : {url.userName(QUrl::FullyDecoded), url.userName(QUrl::FullyEncoded),
                                  url.password(QUrl::FullyDecoded), url.password(QUrl::FullyEncoded)}) {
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
    return reply->url() == reply->request().url() ? text : errorText(reply->error(), text, reply->url());
}

QJsonValue result(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return QJsonValue(QJsonValue::Undefined);
    return document.object().value(QLatin1String("result"));
}

bool toInteger(const QJsonValue &value, qint64 min, qint64 max, qint64 *out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < double(min) || number > double(max))
        return false;
    *out = qint64(number);
    return true;
}

} // namespace webapi
