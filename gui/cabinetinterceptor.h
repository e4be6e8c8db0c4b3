#pragma once

#include <QString>
#include <QStringList>
#include <QWebEngineUrlRequestInterceptor>

// Keeps every request of the engine within the cabinet's origins. A main-frame request must lie inside the
// cabinet: the engine carries a request's extra headers (the Authorization of the first cabinet navigation)
// across redirects, to other origins too, and blanking the header here does not remove it, so such a request is
// not sent at all; its address still reaches the view's urlChanged, where the browser decides between a sign-out
// and a return to the start page. Every other request (frames, scripts, styles, images, fonts, XHR and fetch,
// WebSockets, workers, media, prefetch) must go to an allowed origin: the program runs as root with the engine's
// sandbox off, so no content of another origin may run or even be asked for.
class CabinetInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT

public:
    CabinetInterceptor(QString home, QStringList origins, QObject *parent);

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

signals:
    void signalBlocked(const QString &kind, const QString &origin);

private:
    QString home;
    QStringList origins;
};
