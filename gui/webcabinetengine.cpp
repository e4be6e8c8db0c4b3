#include "webcabinetengine.h"

#include "cabinetinterceptor.h"
#include "cabinetpage.h"

#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {
const QSize viewSize(950, 480);
const QPoint viewPosition(0, 138);
} // namespace

WebCabinetEngine::WebCabinetEngine(QWidget *parent, const QString &home) : CabinetEngine(parent)
{
    webView = new QWebEngineView(parent);
    webView->setObjectName(QStringLiteral("wev_mobileBrowser"));
    webView->setGeometry(QRect(viewPosition, viewSize));
    page = new CabinetPage(home, this);
    interceptor = new CabinetInterceptor(home, this);
    page->profile()->setUrlRequestInterceptor(interceptor);
    webView->setPage(page);

    webView->setFixedSize(viewSize);
    webView->setZoomFactor(1.0);
    page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    webView->setContextMenuPolicy(Qt::NoContextMenu);

    connect(webView, &QWebEngineView::urlChanged, this, &WebCabinetEngine::urlChanged);
    connect(webView, &QWebEngineView::loadStarted, this, &WebCabinetEngine::loadStarted);
    connect(webView, &QWebEngineView::loadProgress, this, &WebCabinetEngine::loadProgress);
    connect(webView, &QWebEngineView::loadFinished, this, &WebCabinetEngine::loadFinished);
    connect(page, &CabinetPage::signalCabinetNavigation, this, &WebCabinetEngine::cabinetNavigation);
    connect(page, &CabinetPage::signalOutsideNavigation, this, &WebCabinetEngine::outsideNavigation);
}

// The view and its page go before the profile they use, which the engine releases when the application ends.
WebCabinetEngine::~WebCabinetEngine()
{
    delete webView;
    delete page;
}

QWidget *WebCabinetEngine::view() const
{
    return webView;
}

void WebCabinetEngine::load(const QUrl &url, const QByteArray &authorization)
{
    QWebEngineHttpRequest request(url, QWebEngineHttpRequest::Get);
    request.setHeader(QByteArrayLiteral("Authorization"), authorization);
    webView->load(request);
}

void WebCabinetEngine::setBlank()
{
    webView->setUrl(QUrl(QStringLiteral("about:blank")));
}

void WebCabinetEngine::reload()
{
    webView->reload();
}

void WebCabinetEngine::stop()
{
    webView->stop();
}

void WebCabinetEngine::deleteAllCookies()
{
    page->profile()->cookieStore()->deleteAllCookies();
}

extern "C" Q_DECL_EXPORT CabinetEngine *dnsagentCreateCabinetEngine(QWidget *parent, const QString &home)
{
    return new WebCabinetEngine(parent, home);
}
