#include "webclient.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(web_client, "WEBCLIENT")

WebClient::WebClient(QUrl apiUrl, QObject *parent) : QObject(parent), api(std::move(apiUrl)) {}

// Made on the first request: the manager loads Qt's network bearer plugins and starts their threads, which a
// program that may never ask anything (the desktop program idling in the tray) does not need.
QNetworkAccessManager *WebClient::network()
{
    if (!manager)
        manager = new QNetworkAccessManager(this);
    return manager;
}

QNetworkReply *WebClient::post(const QByteArray &body, const webapi::Credentials &credentials, int timeoutMs)
{
    const QNetworkRequest request = webapi::request(api, credentials, timeoutMs);
    if (credentials.isValid() && !request.hasRawHeader("Authorization") && !withheldLogged) {
        // A build whose web origin is not HTTPS: every check of the account fails, and this says why.
        qCDebug(web_client).noquote() << "CREDENTIALS WITHHELD: the web API is not HTTPS:"
                                      << api.toString(QUrl::RemoveUserInfo);
        withheldLogged = true;
    }
    return network()->post(request, body);
}

QNetworkReply *WebClient::get(const QUrl &url, Redirects redirects, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects == Redirects::Followed
                                                                       ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                                       : QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    return network()->get(request);
}

void WebClient::waitForFinished(QNetworkReply *reply)
{
    if (reply->isFinished())
        return;
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
}

QString WebClient::errorText(const QNetworkReply *reply)
{
    return webapi::errorText(reply);
}
