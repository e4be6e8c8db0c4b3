#include "webcabinetengine.h"

#include "cabinetaddress.h"
#include "cabinetinterceptor.h"
#include "cabinetpage.h"

#include <QAction>
#include <QHostAddress>
#include <QMetaEnum>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadItem>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHttpRequest>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>

#include <malloc.h>

namespace {
const QSize viewSize(950, 480);
const QPoint viewPosition(0, 138);
constexpr int trimDelayMs = 3000;

// The page shows one site to a root program: no plugins, no PDF viewer, no windows opened by script, no
// clipboard, no local content reaching files or the network, no full screen, and no scheme handed to the desktop
// (a link to an unknown scheme would start xdg-open, as root). Set on every page, as each is made anew.
void configure(QWebEngineSettings *settings)
{
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
    settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

QString featureName(QWebEnginePage::Feature feature)
{
    const char *name = QMetaEnum::fromType<QWebEnginePage::Feature>().valueToKey(feature);
    return name ? QStringLiteral("permission ") + QLatin1String(name) : QStringLiteral("permission");
}
} // namespace

WebCabinetEngine::WebCabinetEngine(QWidget *parent, QString cabinet, QStringList allowed)
    : CabinetEngine(parent), parentWidget(parent), home(std::move(cabinet)), origins(std::move(allowed))
{
    profile = QWebEngineProfile::defaultProfile();
    interceptor = new CabinetInterceptor(home, origins, this);
    profile->setUrlRequestInterceptor(interceptor);
    connect(interceptor, &CabinetInterceptor::signalBlocked, this, &CabinetEngine::refused);
    connect(profile, &QWebEngineProfile::downloadRequested, this, &WebCabinetEngine::refuseDownload);
    connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, this, &CabinetEngine::cookieAdded);
    connect(profile->cookieStore(), &QWebEngineCookieStore::cookieRemoved, this, &CabinetEngine::cookieRemoved);
    prepare();
}

// The view and its page go before the profile they use, which the engine releases when the application ends.
WebCabinetEngine::~WebCabinetEngine()
{
    discard();
    profile->setUrlRequestInterceptor(nullptr);
}

QWidget *WebCabinetEngine::view() const
{
    return webView;
}

void WebCabinetEngine::prepare()
{
    if (webView)
        return;
    webView = new QWebEngineView(parentWidget);
    webView->setObjectName(QStringLiteral("wev_mobileBrowser"));
    webView->setGeometry(QRect(viewPosition, viewSize));
    page = new CabinetPage(home, origins, profile, this);
    configure(page->settings());
    webView->setPage(page);
    webView->setFixedSize(viewSize);
    webView->setZoomFactor(1.0);
    // No context menu, and with it no way to the developer tools.
    webView->setContextMenuPolicy(Qt::NoContextMenu);
    page->action(QWebEnginePage::InspectElement)->setEnabled(false);

    connect(webView, &QWebEngineView::urlChanged, this, &CabinetEngine::urlChanged);
    connect(webView, &QWebEngineView::loadProgress, this, &CabinetEngine::loadProgress);
    connect(webView, &QWebEngineView::loadFinished, this, &CabinetEngine::loadFinished);
    connect(page, &CabinetPage::signalCabinetNavigation, this, &CabinetEngine::cabinetNavigation);
    connect(page, &CabinetPage::signalOutsideNavigation, this, &CabinetEngine::outsideNavigation);
    connect(page, &CabinetPage::signalRefused, this, &CabinetEngine::refused);
    connect(page, &QWebEnginePage::featurePermissionRequested, page,
            [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                emit refused(featureName(feature), cabinet::logOrigin(origin));
            });
    connect(page, &QWebEnginePage::fullScreenRequested, page, [this](QWebEngineFullScreenRequest request) {
        request.reject();
        emit refused(QStringLiteral("full screen"), cabinet::logOrigin(request.origin()));
    });
    connect(page, &QWebEnginePage::registerProtocolHandlerRequested, page,
            [this](QWebEngineRegisterProtocolHandlerRequest request) {
                request.reject();
                emit refused(QStringLiteral("protocol handler"), cabinet::logOrigin(request.origin()));
            });
    webView->show();
    // The empty page starts the page's renderer now, while the PIN is typed, instead of after it.
    webView->setUrl(QUrl(QStringLiteral("about:blank")));
}

void WebCabinetEngine::discard()
{
    // The view first (it does not own the page), then the page, whose deletion ends its renderer.
    delete webView;
    webView = nullptr;
    delete page;
    page = nullptr;
    // What the engine freed of its heap goes back to the system once the page's teardown has run.
    QTimer::singleShot(trimDelayMs, this, [] { malloc_trim(0); });
}

void WebCabinetEngine::load(const QUrl &url, const QByteArray &authorization)
{
    prepare();
    QWebEngineHttpRequest request(url, QWebEngineHttpRequest::Get);
    request.setHeader(QByteArrayLiteral("Authorization"), authorization);
    webView->load(request);
}

void WebCabinetEngine::setBlank()
{
    if (webView)
        webView->setUrl(QUrl(QStringLiteral("about:blank")));
}

void WebCabinetEngine::reload()
{
    if (webView)
        webView->reload();
}

void WebCabinetEngine::stop()
{
    if (webView)
        webView->stop();
}

void WebCabinetEngine::deleteAllCookies()
{
    profile->cookieStore()->deleteAllCookies();
}

void WebCabinetEngine::setCookie(const QNetworkCookie &cookie)
{
    if (cookie.domain().startsWith(QLatin1Char('.'))) {
        profile->cookieStore()->setCookie(cookie);
        return;
    }
    // A host-only cookie: set for its host, without a domain, which would make it one of every subdomain too.
    QNetworkCookie hostOnly = cookie;
    hostOnly.setDomain(QString());
    profile->cookieStore()->setCookie(hostOnly, QUrl(QStringLiteral("https://") + cookie.domain() + QLatin1Char('/')));
}

void WebCabinetEngine::refuseDownload(QWebEngineDownloadItem *download)
{
    // Nothing is written: an item neither accepted nor cancelled would be cancelled by the engine too, but only
    // after this call; cancelling says so at once.
    const QString origin = cabinet::logOrigin(download->url());
    download->cancel();
    emit refused(QStringLiteral("download"), origin);
}

namespace {

// The engine's network, locked to the allowed origins below the page: WebSockets never pass the request
// interceptor, so every connection but one to an allowed origin goes to a proxy that is not there (the discard
// port, which only root could listen on) and fails. Loopback, which the engine would otherwise reach directly,
// included; but for a cabinet on loopback itself (a test's), where the engine then matches none of the origins.
// Read by the engine when it starts, before the first profile exists.
void lockNetwork(const QStringList &origins)
{
    QStringList bypass = origins;
    const bool onLoopback = std::any_of(origins.cbegin(), origins.cend(), [](const QString &origin) {
        const QString host = QUrl(origin).host();
        return QHostAddress(host).isLoopback() || host == QLatin1String("localhost");
    });
    if (!onLoopback)
        bypass.append(QStringLiteral("<-loopback>"));
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --proxy-server=http://127.0.0.1:9 --proxy-bypass-list=" + bypass.join(QLatin1Char(';')).toUtf8();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
}

} // namespace

extern "C" Q_DECL_EXPORT CabinetEngine *dnsagentCreateCabinetEngine(QWidget *parent, const QString &home,
                                                                    const QStringList &origins)
{
    static bool started = false;
    if (!started) {
        // Remote developer tools would let any local user drive a root page.
        qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
        lockNetwork(origins);
        started = true;
    }
    return new WebCabinetEngine(parent, home, origins);
}
