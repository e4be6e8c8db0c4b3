#pragma once

#include "webapi.h"

#include <QObject>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The program's one way to the web: it owns the network access manager and builds every request the same
// way (the transfer time limit, the headers, the account's credentials). Replies go to whoever asked: connect
// to the reply, never to the manager, which carries every component's requests.
class WebClient : public QObject
{
    Q_OBJECT

public:
    enum class Redirects
    {
        NotFollowed,
        // Followed by the network layer, but never from HTTPS to plain HTTP.
        Followed,
    };

    // The web API's address (strUrlAPI). The account's credentials go to it alone, and only when it is HTTPS.
    explicit WebClient(QUrl api, QObject *parent = nullptr);

    const QUrl &apiUrl() const { return api; }

    // A call of the web API (webapi::request): the body posted to its address, redirects never followed.
    QNetworkReply *post(const QByteArray &body, const webapi::Credentials &credentials = {},
                        int timeoutMs = webapi::transferTimeoutMs);

    // A GET without credentials (the cabinet page, a download); timeoutMs bounds the time without data.
    QNetworkReply *get(const QUrl &url, Redirects redirects, int timeoutMs);

    // Runs a local event loop until the reply has finished, so that the program's other work goes on.
    static void waitForFinished(QNetworkReply *reply);

    // The reply's error text without the user information of any address in it (webapi::errorText).
    static QString errorText(const QNetworkReply *reply);

private:
    QNetworkAccessManager *network();

    QNetworkAccessManager *manager = nullptr;
    QUrl api;
    bool withheldLogged = false;
};
