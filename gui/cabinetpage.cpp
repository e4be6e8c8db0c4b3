/*
 * Answers the engine when the page navigates, asks for a window or writes to its console. Refusals
 * leave as signals, and the address and origins given at construction decide on navigations and
 * WebSocket addresses.
 */
#include "cabinetpage.h"

#include "cabinetaddress.h"

CabinetPage::CabinetPage(QString cabinet, QStringList allowed, QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent), home(std::move(cabinet)), origins(std::move(allowed))
{
}

bool CabinetPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    Q_UNUSED(type)
    if (!isMainFrame) {
        if (cabinet::isAllowed(url, origins, cabinet::Resource::Frame))
            return true;
        emit signalRefused(QStringLiteral("frame navigation"), cabinet::logOrigin(url));
        return false;
    }
    if (cabinet::isInside(url, home)) {
        // Emitted before the answer, so a directly connected listener hears of the navigation
        // before the engine goes on with it.
        emit signalCabinetNavigation(url);
        return true;
    }
    emit signalOutsideNavigation(url);
    return false;
}

// The engine passes no target address here, so the refusal names the origin of the page that
// asked. A null page means no window.
QWebEnginePage *CabinetPage::createWindow(WebWindowType type)
{
    Q_UNUSED(type)
    emit signalRefused(QStringLiteral("window"), cabinet::logOrigin(url()));
    return nullptr;
}

void CabinetPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber,
                                           const QString &sourceID)
{
    // A WebSocket passes no request interceptor: the engine's network refuses one to another origin, and only the
    // page's console tells of it.
    static const QString webSocket = QStringLiteral("WebSocket connection to '");
    if (message.startsWith(webSocket)) {
        // The search starts behind the opening quote, so it finds the closing one.
        const int end = message.indexOf(QLatin1Char('\''), webSocket.size());
        const QUrl url(message.mid(webSocket.size(), end - webSocket.size()));
        if (!cabinet::isAllowed(url, origins, cabinet::Resource::Other)) {
            // Returning here keeps the full address, with its path and query, from the base class,
            // which would log it.
            emit signalRefused(QStringLiteral("websocket"), cabinet::logOrigin(url));
            return;
        }
    }
    QWebEnginePage::javaScriptConsoleMessage(level, message, lineNumber, sourceID);
}
