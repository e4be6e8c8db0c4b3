#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QSystemTrayIcon>

class QAction;
class QWidget;

Q_DECLARE_LOGGING_CATEGORY(tray)

// The tray icon: shown only while the control channel is connected; a click or its one menu entry hides the
// main window into the tray or asks for it to be shown. Where the display has no tray, closing the window
// minimizes it instead (the desktop's window list brings it back) and no balloon is shown.
class Tray : public QSystemTrayIcon
{
    Q_OBJECT

public:
    static constexpr int messageTimeoutMs = 2000;

    Tray(QWidget *parent, QString title);

signals:
    void signalShow();
    void signalCloseParent();

private slots:
    void slotIconActivated(QSystemTrayIcon::ActivationReason reason);
    void slotCloseParent();

public slots:
    void slotShow();
    void slotHide();
    void slotTrayAvailable(bool available);

private:
    QWidget *parentWidget = nullptr;
    QString title;
    QAction *action = nullptr;
    bool trayAvailable = true;
};
