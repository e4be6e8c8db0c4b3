#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QtTest>

// A D-Bus daemon of the test's own (session configuration: anyone may own any name), standing in for the
// system bus; the daemons the service talks to are objects the test registers on it.
class PrivateBus
{
public:
    bool start()
    {
        daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon.waitForStarted(10000) || !daemon.waitForReadyRead(10000))
            return false;
        busAddress = QString::fromUtf8(daemon.readLine()).trimmed();
        return !busAddress.isEmpty();
    }
    ~PrivateBus()
    {
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    const QString &address() const { return busAddress; }

    // A connection of its own, as another process would have.
    QDBusConnection connect(const QString &name) const { return QDBusConnection::connectToBus(busAddress, name); }

private:
    QProcess daemon;
    QString busAddress;
};
