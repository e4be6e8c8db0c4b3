#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

class ThrottledLog;

Q_DECLARE_LOGGING_CATEGORY(checker_networkmanager)

namespace networkmanager {
// The configuration file that keeps the network manager's hands off the name servers while the user is
// signed in: it neither writes the resolver configuration file nor pushes servers to the resolver daemon.
QByteArray confFile();
} // namespace networkmanager

// While the user is signed in, tells the network manager, where it runs, to leave DNS alone (a conf.d file and
// a reload), so that it and CheckerDNS stop taking turns at the resolver configuration file and it stops
// pushing its servers over the resolver daemon's links; signing out removes the file with a reload, and the
// network manager sets up DNS its own way again.
class CheckerNetworkManager : public QObject
{
    Q_OBJECT

public:
    // confPath: the conf.d file (its directory is made when missing); bus: the system bus.
    CheckerNetworkManager(QString confPath, QDBusConnection bus, QObject *parent = nullptr);

    void setCallTimeout(int milliseconds) { callTimeoutMs = milliseconds; }

public slots:
    void slotLogin();
    void slotLogout();

private slots:
    void slotOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);

private:
    enum Failure : quint64
    {
        NoBus,
        Absent,
        NotWritten,
        NotRemoved,
        ReloadFailed
    };

    void apply();
    void reload();

    QString confPath;
    QDBusConnection bus;
    bool control = false;
    bool present = false;
    bool known = false; // whether the network manager's presence has been learned yet
    int callTimeoutMs = 5000;
    ThrottledLog *failures = nullptr;
};
