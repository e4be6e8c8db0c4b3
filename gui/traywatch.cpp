/*
 * Polls a replaceable probe function on a timer and signals only when its answer differs from the
 * last one. The first answer is taken in the constructor without a signal, so it has to be read
 * through isAvailable.
 */
#include "traywatch.h"

#include "tray.h"

#include <QSystemTrayIcon>

namespace {
TrayWatch::Probe currentProbe = &QSystemTrayIcon::isSystemTrayAvailable;
} // namespace

TrayWatch::TrayWatch(QObject *parent) : QObject(parent), available(currentProbe())
{
    qCDebug(tray) << (available ? "system tray available" : "no system tray: the window stands in for the icon");
    pollTimer.setInterval(pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, &TrayWatch::slotPoll);
    pollTimer.start();
}

void TrayWatch::setProbe(Probe probe)
{
    // Null brings back Qt's own check. The probe is shared by all watches.
    currentProbe = probe ? probe : &QSystemTrayIcon::isSystemTrayAvailable;
}

void TrayWatch::slotPoll()
{
    const bool now = currentProbe();
    if (now == available)
        return;
    available = now;
    qCDebug(tray) << (available ? "system tray came" : "system tray gone: the window stands in for the icon");
    emit signalAvailabilityChanged(available);
}
