#pragma once

#include <QWebEnginePage>

// The cabinet's web page. The view reports an address only once its navigation commits, so a cabinet link that
// the server redirects elsewhere would be seen only at its final address; this page tells when a main-frame
// navigation into the cabinet starts.
class CabinetPage : public QWebEnginePage
{
    Q_OBJECT

public:
    CabinetPage(QString home, QObject *parent);

signals:
    void signalCabinetNavigation(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    QString home;
};
