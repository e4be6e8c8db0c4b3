#pragma once

#include "cabinetengine.h"

class QWebEngineDownloadItem;
class QWebEngineProfile;
class QWebEngineView;
class CabinetInterceptor;
class CabinetPage;

// The cabinet's engine: a web view with the cabinet's page and request interceptor, with everything a root
// program showing one site does not need switched off. The view and page can be discarded while the window is
// hidden and made anew; the profile, with its cookies and the interceptor, stays.
class WebCabinetEngine : public CabinetEngine
{
    Q_OBJECT

public:
    WebCabinetEngine(QWidget *parent, QString home, QStringList origins);
    ~WebCabinetEngine() override;

    QWidget *view() const override;
    void prepare() override;
    void discard() override;
    bool isDiscarded() const override { return webView == nullptr; }
    void load(const QUrl &url, const QByteArray &authorization) override;
    void setBlank() override;
    void reload() override;
    void stop() override;
    void deleteAllCookies() override;
    void setCookie(const QNetworkCookie &cookie) override;

private:
    void refuseDownload(QWebEngineDownloadItem *download);

    QWidget *parentWidget = nullptr;
    QString home;
    QStringList origins;
    QWebEngineProfile *profile = nullptr;
    CabinetInterceptor *interceptor = nullptr;
    QWebEngineView *webView = nullptr;
    CabinetPage *page = nullptr;
};
