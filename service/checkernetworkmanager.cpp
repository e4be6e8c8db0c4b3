/*
 * Writes or removes a NetworkManager configuration file to match the signed-in state, and asks the
 * daemon over D-Bus to reload once the file has changed. The slots, the answer about the bus
 * name's owner and the daemon's appearance on the bus set control, present or known and then call
 * apply(), which does the work. It compares the wanted state with the disk, so a repeated call
 * finds nothing to change and sends no reload. Until known is set, a sign-in or sign-out is only
 * recorded in control.
 */
#include "checkernetworkmanager.h"

#include "atomicfile.h"
#include "busowner.h"
#include "checkerdns.h"
#include "settingsfile.h"
#include "throttledlog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <utility>

Q_LOGGING_CATEGORY(checker_networkmanager, "CHECKERNETWORKMANAGER")

namespace networkmanager {
QByteArray confFile()
{
    // apply() compares the file with these exact bytes, so a change to this text makes it rewrite
    // an existing file and reload the daemon.
    return QByteArrayLiteral("# The DNS filtering agent, while the user is signed in: the name servers are its own.\n"
                             "[main]\n"
                             "dns=none\n");
}
} // namespace networkmanager

namespace {
const QString service = QStringLiteral("org.freedesktop.NetworkManager");
constexpr qint64 logIntervalMs = 60000;
} // namespace

CheckerNetworkManager::CheckerNetworkManager(QString path, QDBusConnection systemBus, QObject *parent)
    : QObject(parent), confPath(std::move(path)), bus(std::move(systemBus))
{
    control = CheckerDNS::storedSignIn(SettingsFile::path());
    failures = new ThrottledLog(checker_networkmanager, logIntervalMs, this);
    if (bus.isConnected()) {
        // Watching starts before the question is asked, so that a daemon appearing between the two
        // is not missed.
        auto *owners = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this, &CheckerNetworkManager::slotOwnerChanged);
        busowner::ask(bus, service, callTimeoutMs, this, [this](const QDBusError &error, bool owned) {
            if (error.isValid())
                failures->write(NoBus, QStringLiteral("The system bus does not answer (%1): the network manager "
                                                      "is not told")
                                           .arg(error.message()));
            // Combined with the old value, since an owner change may have set present while the
            // question was under way, and an older "not owned" must not undo it.
            present = present || owned;
            // Set after an error too, so that a file left by an earlier run is still removed when
            // the user is signed out.
            known = true;
            apply();
        });
    } else {
        failures->write(NoBus, QStringLiteral("The system bus cannot be reached (%1): the network manager is not "
                                              "told")
                                   .arg(bus.lastError().message()));
        known = true;
        apply();
    }
    qCDebug(checker_networkmanager) << "CREATE";
}

void CheckerNetworkManager::slotLogin()
{
    control = true;
    apply();
}

void CheckerNetworkManager::slotLogout()
{
    control = false;
    apply();
}

void CheckerNetworkManager::slotOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    const bool was = present;
    present = !newOwner.isEmpty();
    // Only a change from absent to present needs work: a daemon that leaves has nothing to be
    // told, and the file stays for its next start.
    if (present && !was)
        apply();
}

void CheckerNetworkManager::apply()
{
    if (!known)
        return; // the answer to the presence question applies the state
    if (control) {
        if (!present) {
            failures->write(Absent, QStringLiteral("No network manager runs: nothing to tell it"));
            return;
        }
        const QByteArray content = networkmanager::confFile();
        QFile old(confPath);
        // A file that is missing or cannot be read falls through to the writing below.
        if (old.open(QIODevice::ReadOnly) && old.readAll() == content)
            return;
        QString error;
        if (!QDir().mkpath(QFileInfo(confPath).absolutePath()))
            error = QStringLiteral("the directory cannot be made");
        else if (atomicfile::replace(confPath, content, {0644}, &error)) {
            reload();
            return;
        }
        failures->write(NotWritten, QStringLiteral("Unable to write %1 (%2): the network manager keeps rewriting "
                                                   "the resolver configuration")
                                        .arg(confPath, error));
        return;
    }
    // exists() follows links and is false for a dangling one, so the link itself is tested as well
    // and gets removed.
    if (!QFileInfo(confPath).exists() && !QFileInfo(confPath).isSymLink())
        return;
    QFile file(confPath);
    if (!file.remove()) {
        failures->write(NotRemoved, QStringLiteral("Unable to remove %1 (%2): the network manager leaves DNS alone")
                                        .arg(confPath, file.errorString()));
        return;
    }
    // Without a running daemon the removal is enough, as it reads its configuration when it
    // starts.
    if (present)
        reload();
}

void CheckerNetworkManager::reload()
{
    // Flags 0: its configuration read anew and DNS set up again, the resolver configuration file included.
    QDBusMessage message = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/NetworkManager"),
                                                          service, QStringLiteral("Reload"));
    message << quint32(0);
    // The call does not block: apply() returns at once, and a refusal or a time-out shows up only
    // in the log, with no retry from here.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        if (call->isError())
            failures->write(ReloadFailed,
                            QStringLiteral("The network manager did not reload (%1)").arg(call->error().message()));
    });
}
