#include "cabinetinterceptor.h"

#include "cabinetaddress.h"

CabinetInterceptor::CabinetInterceptor(QString cabinet, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), home(std::move(cabinet))
{
}

void CabinetInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    // Runs on the engine's IO thread: it touches only its own constant members.
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame &&
        !cabinet::isInside(info.requestUrl(), home))
        info.block(true);
}
