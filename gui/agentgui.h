#pragma once

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <QWidget>

class Alert;
class Authorization;
class Browser;
class CheckerVersion;
class LocalSocket;
class QCloseEvent;
class QHideEvent;
class QMouseEvent;
class QStackedWidget;
class QVBoxLayout;
class SecondStart;
class Tray;
class TrayWatch;

// The desktop program's only window: frameless, one of four pages at a time, dragged by its top band,
// hidden into the tray instead of closed. It creates the tray icon, the pages and the control-channel client
// and is the only place that wires them together.
class AgentGUI : public QWidget
{
    Q_OBJECT

public:
    explicit AgentGUI(QWidget *parent = nullptr);
    ~AgentGUI() override;

signals:
    void signalClose();

public slots:
    void slotGoAuthorization();
    void slotGoAlert();
    void slotGoCabinet(QString userdata = QString());
    void slotGoUpdate(bool status);

private slots:
    void slotSetWindow();

public slots:
    void slotShow();

private slots:
    // Where the display has no tray the window stands in for the icon.
    void slotServiceConnected();
    void slotTrayAvailability(bool available);
    void slotBringForward(const QByteArray &launchId);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showPage(QWidget *page);
    void saveCoordWindow();
    void moveWindowToSavedCoord();

    Tray *trayIcon = nullptr;
    LocalSocket *localSocket = nullptr;
    QStackedWidget *stackedWidget = nullptr;
    Alert *alert = nullptr;
    Authorization *authorization = nullptr;
    Browser *browser = nullptr;
    CheckerVersion *checkerVersion = nullptr;
    QVBoxLayout *mainLayout = nullptr;
    TrayWatch *trayWatch = nullptr;
    SecondStart *secondStart = nullptr;
    // The page the alert page came in front of; the sign-in comes back from it as the user left it.
    QWidget *beforeAlert = nullptr;
    bool isMoving = false;
    QPoint pressPos;
    // A minimized window withdrawn and mapped anew is no hiding into the tray: its pages stay as they are.
    bool remapping = false;
};
