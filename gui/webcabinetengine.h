#pragma once

#include "cabinetengine.h"

class QWebEngineView;
class CabinetInterceptor;
class CabinetPage;

// The cabinet's engine: a web view with the cabinet's page and request interceptor, configured for the page.
class WebCabinetEngine : public CabinetEngine
{
    Q_OBJECT

public:
    WebCabinetEngine(QWidget *parent, const QString &home);
    ~WebCabinetEngine() override;

    QWidget *view() const override;
    void load(const QUrl &url, const QByteArray &authorization) override;
    void setBlank() override;
    void reload() override;
    void stop() override;
    void deleteAllCookies() override;

signals:
    void urlChanged(const QUrl &url);
    void loadStarted();
    void loadProgress(int value);
    void loadFinished(bool ok);
    void cabinetNavigation(const QUrl &url);
    void outsideNavigation(const QUrl &url);

private:
    QWebEngineView *webView = nullptr;
    CabinetPage *page = nullptr;
    CabinetInterceptor *interceptor = nullptr;
};
