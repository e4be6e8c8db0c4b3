#pragma once

#include <QString>
#include <QWebEngineUrlRequestInterceptor>

// Keeps the account's credentials inside the cabinet. The engine carries a request's extra headers (the
// Authorization of the first cabinet navigation) across redirects, to other origins too, and blanking the header
// here does not remove it; so a main-frame request outside the cabinet is not sent at all. Its address still
// reaches the view's urlChanged, where the browser decides between a sign-out and a return to the start page.
class CabinetInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT

public:
    CabinetInterceptor(QString home, QObject *parent);

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

private:
    QString home;
};
