#include "cabinetpage.h"

#include "cabinetaddress.h"

CabinetPage::CabinetPage(QString cabinet, QObject *parent) : QWebEnginePage(parent), home(std::move(cabinet)) {}

bool CabinetPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    Q_UNUSED(type)
    if (isMainFrame && cabinet::isInside(url, home))
        emit signalCabinetNavigation(url);
    // Addresses outside the cabinet are stopped by the request interceptor, which also sees redirects.
    return true;
}
