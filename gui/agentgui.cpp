#include "agentgui.h"

#include "alert.h"
#include "authorization.h"
#include "browser.h"
#include "checkerversion.h"
#include "constants.h"
#include "controlchannel.h"
#include "desktoplaunch.h"
#include "localsocket.h"
#include "lockout.h"
#include "secondstart.h"
#include "settingsfile.h"
#include "tray.h"
#include "traywatch.h"
#include "window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QIcon>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(agent_gui, "AGENTGUI")

namespace {
const QString coordGroup = QStringLiteral("coord");
const QString keyX = QStringLiteral("x");
const QString keyY = QStringLiteral("y");
} // namespace

AgentGUI::AgentGUI(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(strName);
    setWindowIcon(QIcon(QStringLiteral(":/tray/icon.png")));
    setWindowFlags(Qt::FramelessWindowHint);

    trayIcon = new Tray(this, strName);

    stackedWidget = new QStackedWidget(this);
    alert = new Alert(this, strName);
    authorization = new Authorization(this, strName, strConf, strHome, lockout::intervalMs);
    browser = new Browser(this, strName, strHome, strCabinetOrigins);
    checkerVersion = new CheckerVersion(this, strName, strVersion);
    stackedWidget->addWidget(alert);
    stackedWidget->addWidget(authorization);
    stackedWidget->addWidget(browser);
    stackedWidget->addWidget(checkerVersion);

    mainLayout = new QVBoxLayout;
    mainLayout->addWidget(stackedWidget);

    localSocket = new LocalSocket(strLSocket, LocalSocket::reconnectIntervalMs, this);

    // The order decides the order in which the receivers of one signal run.
    connect(trayIcon, &Tray::signalShow, this, &AgentGUI::slotShow);
    connect(alert, &Alert::signalNoNetwork, this, &AgentGUI::slotGoAlert);
    connect(alert, &Alert::signalSuccess, this, &AgentGUI::slotShow);
    connect(alert, &Alert::signalClose, this, &AgentGUI::signalClose);
    connect(authorization, &Authorization::signalLogout, this, &AgentGUI::slotShow);
    connect(authorization, &Authorization::signalSuccess, this, &AgentGUI::slotGoCabinet);
    connect(authorization, &Authorization::signalClose, this, &AgentGUI::signalClose);
    connect(authorization, &Authorization::signalGetUpdate, checkerVersion, &CheckerVersion::signalGetVersion);
    connect(browser, &Browser::signalLogout, authorization, &Authorization::signalLogout);
    connect(browser, &Browser::signalClose, this, &AgentGUI::signalClose);
    connect(browser, &Browser::signalGetUpdate, checkerVersion, &CheckerVersion::signalGetVersion);
    connect(checkerVersion, &CheckerVersion::signalClose, this, &AgentGUI::signalClose);
    connect(checkerVersion, &CheckerVersion::signalNewVersion, authorization, &Authorization::signalNewVersion);
    connect(checkerVersion, &CheckerVersion::signalNewVersion, browser, &Browser::signalNewVersion);
    connect(checkerVersion, &CheckerVersion::signalNewVersion, this, &AgentGUI::slotGoUpdate);
    connect(checkerVersion, &CheckerVersion::signalRemindLater, this, &AgentGUI::slotSetWindow);
    connect(checkerVersion, &CheckerVersion::signalVersionCheckFailed, browser, &Browser::slotVersionCheckFailed);
    connect(checkerVersion, &CheckerVersion::signalGetVersion, localSocket, &LocalSocket::slotGetVersion);
    connect(checkerVersion, &CheckerVersion::signalUpdate, localSocket, &LocalSocket::slotUpdate);
    connect(checkerVersion, &CheckerVersion::signalCancelDownload, localSocket, &LocalSocket::slotCancelDownload);
    connect(checkerVersion, &CheckerVersion::signalCompleteUpdate, localSocket, &LocalSocket::slotCompleteUpdate);
    connect(authorization, &Authorization::signalSuccess, localSocket, &LocalSocket::slotLogin);
    connect(authorization, &Authorization::signalLogout, localSocket, &LocalSocket::slotLogout);
    connect(authorization, &Authorization::signalCheckUID, localSocket, &LocalSocket::slotCheckUID);
    connect(localSocket, &LocalSocket::signalVersions, checkerVersion, &CheckerVersion::slotVersions);
    connect(localSocket, &LocalSocket::signalDownloadedSuccess, checkerVersion, &CheckerVersion::slotDownloadedSuccess);
    connect(localSocket, &LocalSocket::signalDownloadedWrong, checkerVersion, &CheckerVersion::slotDownloadedWrong);
    connect(localSocket, &LocalSocket::signalDownloadProgress, checkerVersion, &CheckerVersion::slotDownloadProgress);
    connect(localSocket, &LocalSocket::signalStatusCheckNetwork, alert, &Alert::slotStatusCheckNetwork);
    connect(localSocket, &LocalSocket::signalStatusCheckUID, authorization, &Authorization::slotStatusCheckUID);
    connect(localSocket, &LocalSocket::signalSuccessConnection, trayIcon, &Tray::slotShow);
    connect(localSocket, &LocalSocket::signalErrorConnection, trayIcon, &Tray::slotHide);
    connect(this, &AgentGUI::signalClose, trayIcon, &Tray::signalCloseParent);
    // A device check on its way gets no answer once the channel fails: the PIN screen becomes usable again.
    connect(localSocket, &LocalSocket::signalErrorConnection, authorization, &Authorization::slotErrorConnection);
    // The cabinet's engine starts while the PIN is typed, not after it.
    connect(authorization, &Authorization::signalEnterPin, browser, &Browser::slotPrepare);

    // Without a tray the window is what the user finds: shown at the connection, minimized when the tray goes.
    // Queued: the client counts itself connected only after its signal has run.
    trayWatch = new TrayWatch(this);
    trayIcon->slotTrayAvailable(trayWatch->isAvailable());
    connect(trayWatch, &TrayWatch::signalAvailabilityChanged, trayIcon, &Tray::slotTrayAvailable);
    connect(trayWatch, &TrayWatch::signalAvailabilityChanged, this, &AgentGUI::slotTrayAvailability);
    connect(localSocket, &LocalSocket::signalSuccessConnection, this, &AgentGUI::slotServiceConnected,
            Qt::QueuedConnection);
    secondStart = new SecondStart(strSecondStart, this);
    connect(secondStart, &SecondStart::signalShowRequested, this, &AgentGUI::slotBringForward);

    localSocket->slotConnectToServer();

    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    setLayout(mainLayout);
    // The first show places the window by the size of the page it starts on, not by the stack's largest.
    setFixedSize(stackedWidget->currentWidget()->size());
}

AgentGUI::~AgentGUI() = default;

void AgentGUI::showPage(QWidget *page)
{
    stackedWidget->setCurrentWidget(page);
    setFixedSize(page->width(), page->height());
}

void AgentGUI::slotGoAuthorization()
{
    showPage(authorization);
    authorization->slotShow();
}

void AgentGUI::slotGoAlert()
{
    if (stackedWidget->currentWidget() != alert)
        beforeAlert = stackedWidget->currentWidget();
    showPage(alert);
}

void AgentGUI::slotGoCabinet(QString userdata)
{
    showPage(browser);
    browser->setUserData(userdata);
    browser->slotShow();
}

void AgentGUI::slotGoUpdate(bool status)
{
    if (!status || checkerVersion->getStatus() == CheckerVersion::Idle)
        return;
    if (checkerVersion->getStatus() == CheckerVersion::NewVersion && isVisible())
        checkerVersion->setBackWidget(stackedWidget->currentWidget());
    moveWindowToSavedCoord();
    show();
    showPage(checkerVersion);
    checkerVersion->slotShow();
}

void AgentGUI::slotSetWindow()
{
    QWidget *back = checkerVersion->getBackWidget();
    if (!back) {
        emit signalClose();
        return;
    }
    showPage(back);
    if (back == browser)
        browser->slotReopen();
}

void AgentGUI::slotShow()
{
    // Asked for by anything but the network's return (the tray, a sign-out): the sign-in is shown anew.
    if (sender() != alert)
        beforeAlert = nullptr;
    if (alert->status() != channel::Available) {
        moveWindowToSavedCoord();
        show();
        slotGoAlert();
        return;
    }
    const int update = checkerVersion->getStatus();
    if (update == CheckerVersion::Downloading || update == CheckerVersion::UpdateFinished) {
        slotGoUpdate(true);
        return;
    }
    // The network back after a short outage: the sign-in the alert page covered comes back with what the user
    // typed, instead of being shown anew (which empties its fields).
    if (sender() == alert && stackedWidget->currentWidget() == alert && beforeAlert == authorization) {
        showPage(authorization);
        return;
    }
    // The return of the network puts the sign-in back on the stack without raising a hidden window, and a
    // tray click while the service is away shows nothing.
    moveWindowToSavedCoord();
    if (sender() != alert && localSocket->isConnected())
        show();
    slotGoAuthorization();
}

void AgentGUI::slotServiceConnected()
{
    if (!trayWatch->isAvailable() && !isVisible() && localSocket->isConnected())
        slotShow();
}

void AgentGUI::slotTrayAvailability(bool available)
{
    // A window hidden in the tray that went away: into the window list, without taking the screen.
    if (!available && !isVisible() && localSocket->isConnected()) {
        setWindowState(windowState() | Qt::WindowMinimized);
        slotShow();
    }
}

void AgentGUI::slotBringForward(const QByteArray &launchId)
{
    // A hidden window is shown as by a click on the icon; a shown one keeps its page and comes to the front.
    if (!isVisible())
        slotShow();
    if (!isVisible()) {
        desktoplaunch::finish(launchId);
        return;
    }
    if (isMinimized()) {
        // Mapping a minimized window restores it only where the window manager unmapped it; some keep it mapped
        // (GNOME's under Wayland). Withdrawn and mapped anew, at its place, it comes back everywhere.
        remapping = true;
        hide();
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
        remapping = false;
    }
    raise();
    activateWindow();
    desktoplaunch::activate(this, launchId);
}

void AgentGUI::saveCoordWindow()
{
    // The position the window is shown at again, which places the window itself, not a frame around it.
    SettingsFile coord(coordGroup);
    coord.setValue(keyX, geometry().x());
    coord.setValue(keyY, geometry().y());
    QString error;
    if (!coord.commit(&error))
        qCDebug(agent_gui).noquote() << "WINDOW POSITION NOT STORED:" << error;
}

void AgentGUI::moveWindowToSavedCoord()
{
    QRect saved;
    {
        SettingsFile coord(coordGroup);
        saved = window::savedGeometry(coord.value(keyX).toString(), coord.value(keyY).toString(), size());
    }
    QList<QRect> available;
    for (const QScreen *screen : QGuiApplication::screens())
        available.append(screen->availableGeometry());
    const QScreen *primary = QGuiApplication::primaryScreen();
    const QPoint topLeft = window::placement(saved, available, primary ? primary->availableGeometry() : saved);
    // Placed before it is shown: the window manager takes the position from the window's first map request
    // and, for a window mapped without one, places it anew wherever it likes.
    setGeometry(topLeft.x(), topLeft.y(), width(), height());
}

void AgentGUI::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint position = window::wholePixel(event->localPos());
    if (!window::startsDrag(position))
        return;
    pressPos = position;
    setCursor(Qt::OpenHandCursor);
    isMoving = true;
}

void AgentGUI::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || !isMoving)
        return;
    // The window's position plus the event's local one, taken from the pointer's screen position: under X an
    // event's local position is relative to where the window was when the event was made, and with moves still
    // on their way the sum would run ahead of the pointer.
    const QPoint topLeft = window::wholePixel(event->screenPos()) - pressPos;
    setGeometry(topLeft.x(), topLeft.y(), width(), height());
}

void AgentGUI::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !isMoving)
        return;
    setCursor(Qt::ArrowCursor);
    isMoving = false;
    saveCoordWindow();
}

void AgentGUI::hideEvent(QHideEvent *event)
{
    // Hidden into the tray, the window comes back only through the PIN screen, which opens the cabinet's start
    // page anew: the page keeps nothing the user will see, so its memory goes. A minimised window (the window
    // manager's hide) comes back as it was. Where it was left, by a drag or by the window manager, is where
    // it shows again.
    if (!event->spontaneous() && !remapping) {
        saveCoordWindow();
        browser->slotDiscard();
    }
    QWidget::hideEvent(event);
}

void AgentGUI::closeEvent(QCloseEvent *event)
{
    // Closing only hides the window in the tray; the program runs on.
    event->ignore();
    emit signalClose();
}
