/*
 * Decides, request by request, what the engine may fetch. A rule is picked by resource type and
 * applied to the address with the helpers of cabinetaddress.h and the two values kept from
 * construction; the request is then either left alone or blocked. A blocked one is also signalled
 * with a short kind and its origin, unless it is a main-frame request.
 */
#include "cabinetinterceptor.h"

#include "cabinetaddress.h"

namespace {

// Only interceptRequest calls this, and never for ResourceTypeMainFrame, so "page" comes out for a
// main frame's navigation preload alone. Types without a case, such as a ping or one added by a
// later Qt, become "request".
QString kindOf(QWebEngineUrlRequestInfo::ResourceType type)
{
    switch (type) {
    case QWebEngineUrlRequestInfo::ResourceTypeMainFrame:
    case QWebEngineUrlRequestInfo::ResourceTypeNavigationPreloadMainFrame:
        return QStringLiteral("page");
    case QWebEngineUrlRequestInfo::ResourceTypeSubFrame:
    case QWebEngineUrlRequestInfo::ResourceTypeNavigationPreloadSubFrame:
        return QStringLiteral("frame");
    case QWebEngineUrlRequestInfo::ResourceTypeStylesheet:
        return QStringLiteral("style");
    case QWebEngineUrlRequestInfo::ResourceTypeScript:
        return QStringLiteral("script");
    case QWebEngineUrlRequestInfo::ResourceTypeImage:
    case QWebEngineUrlRequestInfo::ResourceTypeFavicon:
        return QStringLiteral("image");
    case QWebEngineUrlRequestInfo::ResourceTypeFontResource:
        return QStringLiteral("font");
    case QWebEngineUrlRequestInfo::ResourceTypeXhr:
        return QStringLiteral("xhr");
    case QWebEngineUrlRequestInfo::ResourceTypeMedia:
        return QStringLiteral("media");
    case QWebEngineUrlRequestInfo::ResourceTypeWorker:
    case QWebEngineUrlRequestInfo::ResourceTypeSharedWorker:
    case QWebEngineUrlRequestInfo::ResourceTypeServiceWorker:
        return QStringLiteral("worker");
    case QWebEngineUrlRequestInfo::ResourceTypePrefetch:
        return QStringLiteral("prefetch");
    case QWebEngineUrlRequestInfo::ResourceTypeObject:
    case QWebEngineUrlRequestInfo::ResourceTypePluginResource:
        return QStringLiteral("plugin");
    default:
        return QStringLiteral("request");
    }
}

} // namespace

CabinetInterceptor::CabinetInterceptor(QString cabinet, QStringList allowed, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), home(std::move(cabinet)), origins(std::move(allowed))
{
}

void CabinetInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    // Called on the GUI thread (the profile's interceptor since Qt 5.13).
    const QUrl url = info.requestUrl();
    const QWebEngineUrlRequestInfo::ResourceType type = info.resourceType();
    bool allowed;
    // A main-frame address is held against the cabinet itself, the others against the list of
    // origins. A script or an XHR has no branch of its own and falls to Resource::Other.
    if (type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        allowed = cabinet::isInside(url, home);
    else if (type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame)
        allowed = cabinet::isAllowed(url, origins, cabinet::Resource::Frame);
    else if (type == QWebEngineUrlRequestInfo::ResourceTypeImage ||
             type == QWebEngineUrlRequestInfo::ResourceTypeFavicon)
        allowed = cabinet::isAllowed(url, origins, cabinet::Resource::Image);
    else
        allowed = cabinet::isAllowed(url, origins, cabinet::Resource::Other);
    if (allowed)
        return;
    // An untouched request goes on by default, so a refusal has to be set explicitly.
    info.block(true);
    // Main-frame requests are reported by the page's navigation check.
    if (type != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        emit signalBlocked(kindOf(type), cabinet::logOrigin(url));
}
