#include "cabinetpage.h"

#include "cabinetaddress.h"

CabinetPage::CabinetPage(QString cabinet, QObject *parent) : QWebEnginePage(parent), home(std::move(cabinet)) {}

bool CabinetPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    Q_UNUSED(type)
    if (!isMainFrame)
        return true;
    if (cabinet::isInside(url, home)) {
        emit signalCabinetNavigation(url);
        return true;
    }
    emit signalOutsideNavigation(url);
    return false;
}
