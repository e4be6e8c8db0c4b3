#pragma once

#include <QWebEnginePage>

// The cabinet's web page. The view reports an address only once its navigation commits, so a cabinet link that
// the server redirects elsewhere would be seen only at its final address; this page tells when a main-frame
// navigation into the cabinet starts. A main-frame navigation out of the cabinet, a redirect included, is refused
// before its request is sent (the redirect would carry the first navigation's Authorization header along) and
// reported instead.
class CabinetPage : public QWebEnginePage
{
    Q_OBJECT

public:
    CabinetPage(QString home, QObject *parent);

signals:
    void signalCabinetNavigation(const QUrl &url);
    void signalOutsideNavigation(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    QString home;
};
