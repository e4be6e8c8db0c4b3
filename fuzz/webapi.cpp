// The web API's replies, JSON of any shape from a server or whoever answers in its place, read as both
// programs read them; and the request bodies, which must stay valid JSON whatever their parameters hold.
#include "fuzzcheck.h"

#include "webapi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonArray paramsOf(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject());
    return document.object().value(QLatin1String("params")).toArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(input), int(size));

    // getLimitedProfile (device check and login test), getLinuxSupporting, getSSLCertificate, myip.
    const webapi::Profile profile = webapi::profileOf(body);
    webapi::isValidUid(profile.uid);
    webapi::describe(profile.uid);
    const webapi::Offer offer = webapi::offerOf(body);
    offer.url.isValid();
    FUZZ_CHECK(offer.current >= std::numeric_limits<int>::min() && offer.current <= std::numeric_limits<int>::max());
    const QJsonValue result = webapi::result(body);
    QUrl(result.toString());
    webapi::describe(result.toString());
    webapi::errorCode(body);
    qint64 number = 0;
    if (webapi::toInteger(result, -5, 5, &number))
        FUZZ_CHECK(number >= -5 && number <= 5 && double(number) == result.toDouble());

    // The bodies carry every text back unchanged.
    QStringList texts = QString::fromUtf8(body).split(QLatin1Char('\n'));
    while (texts.size() < 5)
        texts.append(QString());
    const QJsonArray profileParams = paramsOf(webapi::profileBody(texts[0], texts[1], texts[2], texts[3], texts[4]));
    FUZZ_CHECK(profileParams.size() == 5);
    for (int i = 0; i < 5; ++i)
        FUZZ_CHECK(profileParams.at(i).toString() == texts[i]);
    const QJsonArray logParams = paramsOf(webapi::logBody(texts[0], texts[1]));
    FUZZ_CHECK(logParams.size() == 3 && logParams.at(0).toString() == texts[0] &&
               logParams.at(1).toString() == texts[1]);
    const QJsonArray nicParams = paramsOf(webapi::nicBody(texts[0], texts[1]));
    FUZZ_CHECK(nicParams.size() == 2 && nicParams.at(0).isDouble() && nicParams.at(1).toString() == texts[1]);

    const webapi::Credentials credentials = webapi::splitCredentials(texts[0]);
    FUZZ_CHECK(!credentials.login.contains(QLatin1Char(':')));
    const QByteArray authorization = webapi::basicAuthorization(credentials);
    FUZZ_CHECK(authorization.startsWith("Basic "));
    FUZZ_CHECK(QString::fromUtf8(QByteArray::fromBase64(authorization.mid(6))) ==
               credentials.login + QLatin1Char(':') + credentials.password);
    return 0;
}
