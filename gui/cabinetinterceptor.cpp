#include "cabinetinterceptor.h"

#include "cabinetaddress.h"

CabinetInterceptor::CabinetInterceptor(QString cabinet, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), home(std::move(cabinet))
{
}

void CabinetInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    // Called on the GUI thread (the profile's interceptor since Qt 5.13).
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return;
    if (!cabinet::isInside(info.requestUrl(), home))
        info.block(true);
}
