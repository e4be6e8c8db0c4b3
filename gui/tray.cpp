/*
 * Switches the main window between shown and hidden from the tray icon, its menu entry or
 * signalCloseParent, which all end in slotCloseParent. Hiding is done here, while showing is only
 * requested through signalShow. The icon's own visibility is controlled separately, by slotShow
 * and slotHide.
 */
#include "tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QWidget>

Q_LOGGING_CATEGORY(tray, "TRAY")

Tray::Tray(QWidget *parent, QString caption) : QSystemTrayIcon(parent), parentWidget(parent), title(std::move(caption))
{
    setIcon(QIcon(QStringLiteral(":/tray/icon.png")));
    setToolTip(title);
    // setContextMenu does not take ownership, so the parent widget has to own the menu.
    auto *menu = new QMenu(parentWidget);
    action = new QAction(tr("Развернуть окно"), parentWidget);
    menu->addAction(action);
    setContextMenu(menu);
    connect(action, &QAction::triggered, this, &Tray::slotCloseParent);
    connect(this, &Tray::signalCloseParent, this, &Tray::slotCloseParent);
    connect(this, &QSystemTrayIcon::activated, this, &Tray::slotIconActivated);
}

void Tray::slotIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // The context menu is opened by the tray host itself.
    if (reason == QSystemTrayIcon::Trigger)
        slotCloseParent();
}

void Tray::slotCloseParent()
{
    // A minimized window still counts as visible in Qt, so it takes one of the first two branches,
    // not the signalShow one.
    if (parentWidget->isVisible() && !trayAvailable) {
        // Hidden, the window could not be found again.
        qCDebug(tray) << "no system tray: window minimized";
        parentWidget->showMinimized();
    } else if (parentWidget->isVisible()) {
        showMessage(title,
                    tr("Приложение свернуто в трей. Для того чтобы, развернуть окно приложения, щелкните по иконке "
                       "приложения в трее"),
                    QSystemTrayIcon::Information, messageTimeoutMs);
        // The entry names what the next click will do, so its text changes together with the
        // window's state.
        action->setText(tr("Развернуть окно"));
        parentWidget->hide();
    } else {
        action->setText(tr("Свернуть окно"));
        emit signalShow();
    }
}

void Tray::slotShow()
{
    if (isVisible())
        return;
    qCDebug(tray) << "show";
    setVisible(true);
}

void Tray::slotHide()
{
    if (!isVisible())
        return;
    qCDebug(tray) << "hide";
    setVisible(false);
}

void Tray::slotTrayAvailable(bool available)
{
    // Only stored: it decides what the next slotCloseParent does, and a window already hidden
    // stays hidden.
    trayAvailable = available;
}
