#pragma once

#include "privatebus.h"
#include "settingsfile.h"

#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The sign-in flag the service keeps in its settings between runs, which a checker reads at its start.
inline void storeFlag(bool signedIn)
{
    QFile::remove(SettingsFile::path());
    QFile file(SettingsFile::path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(signedIn ? "[CONTROL]\nDNS=true\n" : "[CONTROL]\nDNS=false\n");
}

// What each case of a checker that tells a daemon on the system bus starts from: signed out, a fresh directory
// for the files the checker writes, and two connections of their own to the private bus, the daemon's stand-in's
// and the checker's, as two processes would have. A test class derives from it and calls begin() in init() and
// end() in cleanup(), once the checker is gone.
class DaemonCase
{
protected:
    void begin(const PrivateBus &bus)
    {
        ++round;
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        storeFlag(false);
        // Names of their own every case, so that no case is handed a connection left from the one before.
        standInBus = bus.connect(QStringLiteral("standin%1").arg(round));
        checkerBus = bus.connect(QStringLiteral("checker%1").arg(round));
        QVERIFY(standInBus.isConnected() && checkerBus.isConnected());
    }

    void end()
    {
        QDBusConnection::disconnectFromBus(standInBus.name());
        QDBusConnection::disconnectFromBus(checkerBus.name());
        dir.reset();
    }

    QDBusConnection standInBus{QString()};
    QDBusConnection checkerBus{QString()};
    std::unique_ptr<QTemporaryDir> dir;
    int round = 0;
};
