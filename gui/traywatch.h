#pragma once

#include <QObject>
#include <QTimer>

// Tells whether the display has a system tray, and when one comes or goes. Qt 5 signals neither: the watch asks
// every two seconds. Asking is cheap: while a tray is known Qt answers from the tray window it keeps (and drops
// when that window is destroyed); only while there is none does it cost one round trip to the X server.
class TrayWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr int pollIntervalMs = 2000;
    using Probe = bool (*)();

    explicit TrayWatch(QObject *parent);

    bool isAvailable() const { return available; }
    // In place of Qt's own question, for the tests: the offscreen platform never has a tray.
    static void setProbe(Probe probe);

signals:
    void signalAvailabilityChanged(bool available);

public slots:
    void slotPoll();

private:
    QTimer pollTimer;
    bool available = false;
};
