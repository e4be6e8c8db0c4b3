#pragma once

#include <QStringList>
#include <QWebEnginePage>

// The cabinet's web page. The view reports an address only once its navigation commits, so a cabinet link that
// the server redirects elsewhere would be seen only at its final address; this page tells when a main-frame
// navigation into the cabinet starts. A main-frame navigation out of the cabinet, a redirect included, is refused
// before its request is sent (the redirect would carry the first navigation's Authorization header along) and
// reported instead. A frame may navigate only to an allowed origin, and the page opens no window: the program
// runs as root, so the page gets nothing it does not need to show the cabinet.
class CabinetPage : public QWebEnginePage
{
    Q_OBJECT

public:
    CabinetPage(QString home, QStringList origins, QWebEngineProfile *profile, QObject *parent);

signals:
    void signalCabinetNavigation(const QUrl &url);
    void signalOutsideNavigation(const QUrl &url);
    void signalRefused(const QString &kind, const QString &origin);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber,
                                  const QString &sourceID) override;

private:
    QString home;
    QStringList origins;
};
