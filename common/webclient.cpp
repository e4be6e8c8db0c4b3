#include "webclient.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

WebClient::WebClient(QUrl apiUrl, QObject *parent)
    : QObject(parent), manager(new QNetworkAccessManager(this)), api(std::move(apiUrl))
{
}

QNetworkReply *WebClient::post(const QByteArray &body, const webapi::Credentials &credentials, int timeoutMs)
{
    return manager->post(webapi::request(api, credentials, timeoutMs), body);
}

QNetworkReply *WebClient::get(const QUrl &url, Redirects redirects, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects == Redirects::Followed
                                                                      ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                                      : QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    return manager->get(request);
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
