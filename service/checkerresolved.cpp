#include "checkerresolved.h"

#include "atomicfile.h"
#include "busowner.h"
#include "checkerdns.h"
#include "settingsfile.h"
#include "throttledlog.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <sys/socket.h>
#include <utility>

Q_LOGGING_CATEGORY(checker_resolved, "CHECKERRESOLVED")

namespace resolved {

Server localServer()
{
    return Server{AF_INET, QByteArray("\x7f\x00\x00\x01", 4)};
}

Domain everyName()
{
    return Domain{QStringLiteral("."), true};
}

QByteArray dropIn()
{
    // An empty assignment first: the daemon adds up the lists of all its files, and a server or a domain of
    // resolved.conf would otherwise stay beside the forwarder. The forwarder speaks plain DNS only.
    return QByteArrayLiteral("# The DNS filtering agent, while the user is signed in: every query to its forwarder.\n"
                             "[Resolve]\n"
                             "DNS=\n"
                             "DNS=127.0.0.1\n"
                             "Domains=\n"
                             "Domains=~.\n"
                             "DNSOverTLS=no\n");
}

bool isLoopback(const Server &server)
{
    if (server.family == AF_INET)
        return server.address.size() == 4 && server.address.at(0) == '\x7f';
    return server.family == AF_INET6 && server.address == QByteArray(15, '\0') + '\x01';
}

Links linksOf(const QList<ServerEntry> &servers, const QList<DomainEntry> &domains)
{
    Links links;
    for (const ServerEntry &entry : servers) {
        const Server server{entry.family, entry.address};
        // Listed on the loopback index whatever link or scope it belongs to: only the domains tell.
        if (entry.ifindex > 0 && !isLoopback(server))
            links[entry.ifindex].servers.append(server);
    }
    for (const DomainEntry &entry : domains) {
        if (entry.ifindex > 0)
            links[entry.ifindex].domains.append(Domain{entry.name, entry.routeOnly});
    }
    for (auto link = links.begin(); link != links.end();) {
        if (link->servers.isEmpty() && link->domains.contains(everyName())) {
            // A link routing every name without servers of its own listed: its servers are loopback ones, as
            // the service sets them.
            link->servers.append(localServer());
        } else if (link->servers.isEmpty()) {
            link = links.erase(link); // no servers: it gets no queries
            continue;
        }
        ++link;
    }
    return links;
}

namespace {
bool onForwarder(const Link &link)
{
    return link.servers == QList<Server>{localServer()};
}
} // namespace

bool carriesTakeover(const Link &link)
{
    return onForwarder(link) && link.domains.contains(everyName());
}

Link takeoverOf(const Link &link)
{
    Link result{{localServer()}, link.domains};
    if (!result.domains.contains(everyName()))
        result.domains.append(everyName());
    return result;
}

QList<Step> takeoverPlan(const Links &current, Links *remembered)
{
    QList<Step> steps;
    for (auto link = current.cbegin(); link != current.cend(); ++link) {
        if (carriesTakeover(*link))
            continue;
        // Servers other than the forwarder are the link's own, pushed by its manager: the ones to give back.
        if (!onForwarder(*link))
            remembered->insert(link.key(), *link);
        steps.append(Step{link.key(), takeoverOf(*link), false});
    }
    return steps;
}

bool takeoverComplete(const QList<ServerEntry> &servers, const Links &links)
{
    bool anyLoopback = false;
    for (const ServerEntry &entry : servers) {
        const Server server{entry.family, entry.address};
        if (entry.ifindex == 0 && !isLoopback(server))
            return false; // a global server of the daemon's own
        anyLoopback = anyLoopback || isLoopback(server);
    }
    // Without any server the daemon would fall back to its compiled-in ones.
    if (!anyLoopback)
        return false;
    for (const Link &link : links) {
        if (!carriesTakeover(link))
            return false;
    }
    return true;
}

QList<Step> givebackPlan(const Links &current, const Links &remembered)
{
    QList<Step> steps;
    for (auto link = current.cbegin(); link != current.cend(); ++link) {
        if (!onForwarder(*link))
            continue;
        const auto own = remembered.find(link.key());
        if (own != remembered.end())
            steps.append(Step{link.key(), *own, false});
        else
            steps.append(Step{link.key(), Link{}, true});
    }
    return steps;
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<Server>();
        qDBusRegisterMetaType<Domain>();
        qDBusRegisterMetaType<ServerEntry>();
        qDBusRegisterMetaType<DomainEntry>();
        qDBusRegisterMetaType<QList<Server>>();
        qDBusRegisterMetaType<QList<Domain>>();
        qDBusRegisterMetaType<QList<ServerEntry>>();
        qDBusRegisterMetaType<QList<DomainEntry>>();
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace resolved

QDBusArgument &operator<<(QDBusArgument &argument, const resolved::Server &server)
{
    argument.beginStructure();
    argument << server.family << server.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::Server &server)
{
    argument.beginStructure();
    argument >> server.family >> server.address;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const resolved::Domain &domain)
{
    argument.beginStructure();
    argument << domain.name << domain.routeOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::Domain &domain)
{
    argument.beginStructure();
    argument >> domain.name >> domain.routeOnly;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const resolved::ServerEntry &entry)
{
    argument.beginStructure();
    argument << entry.ifindex << entry.family << entry.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::ServerEntry &entry)
{
    argument.beginStructure();
    argument >> entry.ifindex >> entry.family >> entry.address;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const resolved::DomainEntry &entry)
{
    argument.beginStructure();
    argument << entry.ifindex << entry.name << entry.routeOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::DomainEntry &entry)
{
    argument.beginStructure();
    argument >> entry.ifindex >> entry.name >> entry.routeOnly;
    argument.endStructure();
    return argument;
}

namespace {
const QString service = QStringLiteral("org.freedesktop.resolve1");
const QString managerPath = QStringLiteral("/org/freedesktop/resolve1");
const QString managerInterface = QStringLiteral("org.freedesktop.resolve1.Manager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString unitName = QStringLiteral("systemd-resolved.service");
constexpr int settleMs = 200;
constexpr int pollMs = 5000;
// A reload is a restart on many systems: the name is back within this time.
constexpr int restartGraceMs = 3000;
constexpr qint64 logIntervalMs = 60000;

// A value of a{sv} as it arrives: a QDBusArgument to be read as T.
template <typename T>
QList<T> listOf(const QVariant &value)
{
    QList<T> list;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> list;
    return list;
}
} // namespace

CheckerResolved::CheckerResolved(QString path, QDBusConnection systemBus, QObject *parent)
    : QObject(parent), dropInPath(std::move(path)), bus(std::move(systemBus))
{
    resolved::registerTypes();
    control = CheckerDNS::storedSignIn(SettingsFile::path());
    failures = new ThrottledLog(checker_resolved, logIntervalMs, this);
    settle = new QTimer(this);
    settle->setSingleShot(true);
    settle->setInterval(settleMs);
    connect(settle, &QTimer::timeout, this, &CheckerResolved::reconcile);
    poll = new QTimer(this);
    poll->setInterval(pollMs);
    gone = new QTimer(this);
    gone->setSingleShot(true);
    gone->setInterval(restartGraceMs);
    connect(gone, &QTimer::timeout, this, [this] {
        setPresent(false);
        setCarrying(false);
    });
    connect(poll, &QTimer::timeout, this, &CheckerResolved::reconcile);
    leftover = !control && QFileInfo::exists(dropInPath);

    if (bus.isConnected()) {
        auto *owners = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this, &CheckerResolved::slotOwnerChanged);
        // Any path: the manager's and every link's properties.
        bus.connect(service, QString(), propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(slotPropertiesChanged(QDBusMessage)));
        askPresence();
    } else {
        fail(NoBus, QStringLiteral("The system bus cannot be reached (%1): the resolver daemon is not told")
                        .arg(bus.lastError().message()));
        apply(); // a drop-in left over from an earlier run goes all the same
    }
    qCDebug(checker_resolved) << "CREATE";
}

void CheckerResolved::setRestartGrace(int milliseconds)
{
    gone->setInterval(milliseconds);
}

void CheckerResolved::setPollInterval(int milliseconds)
{
    poll->setInterval(milliseconds);
}

void CheckerResolved::slotLogin()
{
    control = true;
    apply();
}

void CheckerResolved::slotLogout()
{
    control = false;
    apply();
}

void CheckerResolved::slotOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    // Only a daemon that stays away is gone: were the resolver file changed during a restart, the new daemon
    // would read that file's name servers into its global scope and keep them.
    if (newOwner.isEmpty()) {
        if (present)
            gone->start();
        return;
    }
    gone->stop();
    const bool was = present;
    setPresent(true);
    // A daemon that starts or restarts reads its files anew but may have dropped the links' settings.
    if (!was || control)
        apply();
}

void CheckerResolved::slotPropertiesChanged(const QDBusMessage &)
{
    if (control && present)
        settle->start();
}

void CheckerResolved::askPresence()
{
    busowner::ask(bus, service, callTimeoutMs, this, [this](const QDBusError &error, bool owned) {
        if (error.isValid())
            fail(NotAnswering, QStringLiteral("The system bus does not answer (%1): the resolver daemon is not told")
                                   .arg(error.message()));
        setPresent(present || owned);
        apply();
    });
}

void CheckerResolved::apply()
{
    if (control) {
        if (!present || !bus.isConnected()) {
            setCarrying(false);
            return; // nothing to tell: the resolver configuration file carries the takeover alone
        }
        if (writeDropIn())
            reload();
        reconcile();
        poll->start();
        return;
    }
    setCarrying(false);
    poll->stop();
    settle->stop();
    const bool removed = removeDropIn();
    if (!present || !bus.isConnected()) {
        remembered.clear();
        return;
    }
    // The links first: a reload may be a restart, and calls that reach the daemon as it stops are lost.
    reloadAfterGiveback = reloadAfterGiveback || removed;
    if (removed || leftover || !remembered.isEmpty())
        readLinks();
    leftover = false;
}

void CheckerResolved::reconcile()
{
    if (control && present)
        readLinks();
}

bool CheckerResolved::writeDropIn()
{
    const QByteArray content = resolved::dropIn();
    QFile old(dropInPath);
    if (old.open(QIODevice::ReadOnly) && old.readAll() == content)
        return false;
    QString error;
    if (!QDir().mkpath(QFileInfo(dropInPath).absolutePath()))
        error = QStringLiteral("the directory cannot be made");
    else if (atomicfile::replace(dropInPath, content, {0644}, &error))
        return true;
    fail(DropInNotWritten,
         QStringLiteral("Unable to write %1 (%2): the resolver daemon's global scope keeps its own servers")
             .arg(dropInPath, error));
    return false;
}

bool CheckerResolved::removeDropIn()
{
    QFile file(dropInPath);
    if (!QFileInfo(dropInPath).exists() && !QFileInfo(dropInPath).isSymLink())
        return false;
    if (file.remove())
        return true;
    fail(DropInNotRemoved, QStringLiteral("Unable to remove %1 (%2): the resolver daemon still asks the forwarder")
                               .arg(dropInPath, file.errorString()));
    return false;
}

void CheckerResolved::reload()
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
        QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("ReloadOrRestartUnit"));
    message << unitName << QStringLiteral("replace");
    call(message, ReloadFailed, QStringLiteral("reload ") + unitName);
}

void CheckerResolved::readLinks()
{
    // One reading at a time: the calls a reading makes go out before the next reading, so that the next one
    // sees their result. Two readings of the same state would both plan from it, and the second would revert
    // the links the first had just given back.
    if (reading) {
        readAgain = true;
        return;
    }
    reading = true;
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, managerPath, propertiesInterface, QStringLiteral("GetAll"));
    message << managerInterface;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        reading = false;
        const QDBusPendingReply<QVariantMap> reply = *call;
        if (reply.isError()) {
            setCarrying(false);
            fail(NotAnswering, QStringLiteral("The resolver daemon does not answer (%1): its links keep their "
                                              "own servers")
                                   .arg(reply.error().message()));
        } else {
            planFrom(reply.value());
        }
        if (!control && reloadAfterGiveback) {
            reloadAfterGiveback = false;
            reload();
        }
        if (readAgain) {
            readAgain = false;
            readLinks();
        }
    });
}

void CheckerResolved::planFrom(const QVariantMap &properties)
{
    const QList<resolved::ServerEntry> servers = listOf<resolved::ServerEntry>(properties.value(QStringLiteral("DNS")));
    const resolved::Links current =
        resolved::linksOf(servers, listOf<resolved::DomainEntry>(properties.value(QStringLiteral("Domains"))));
    // Planned by the state at the answer: a sign-out may have come meanwhile.
    if (control) {
        const QList<resolved::Step> steps = resolved::takeoverPlan(current, &remembered);
        runSteps(steps);
        setCarrying(steps.isEmpty() && resolved::takeoverComplete(servers, current));
        // A reading soon after confirms the calls; a daemon that keeps refusing them is read by the poll only.
        if (!steps.isEmpty() && !confirming)
            settle->start();
        confirming = !steps.isEmpty();
    } else {
        runSteps(resolved::givebackPlan(current, remembered));
        remembered.clear();
    }
}

void CheckerResolved::runSteps(const QList<resolved::Step> &steps)
{
    for (const resolved::Step &step : steps) {
        const QString link = QStringLiteral("link %1").arg(step.ifindex);
        if (step.revert) {
            QDBusMessage revert =
                QDBusMessage::createMethodCall(service, managerPath, managerInterface, QStringLiteral("RevertLink"));
            revert << step.ifindex;
            call(revert, LinkRefused, QStringLiteral("revert ") + link);
            continue;
        }
        QDBusMessage servers =
            QDBusMessage::createMethodCall(service, managerPath, managerInterface, QStringLiteral("SetLinkDNS"));
        servers << step.ifindex << QVariant::fromValue(step.settings.servers);
        call(servers, LinkRefused, QStringLiteral("set the servers of ") + link);
        QDBusMessage domains =
            QDBusMessage::createMethodCall(service, managerPath, managerInterface, QStringLiteral("SetLinkDomains"));
        domains << step.ifindex << QVariant::fromValue(step.settings.domains);
        call(domains, LinkRefused, QStringLiteral("set the domains of ") + link);
    }
}

void CheckerResolved::call(const QDBusMessage &message, Failure failure, const QString &what)
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, failure, what](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        if (done->isError())
            fail(failure, QStringLiteral("Unable to %1: %2").arg(what, done->error().message()));
    });
}

void CheckerResolved::setCarrying(bool carries)
{
    if (carries == carrying)
        return;
    carrying = carries;
    qCDebug(checker_resolved).noquote() << (carries
                                                ? QStringLiteral(
                                                      "Every query of the resolver daemon goes to the forwarder")
                                                : QStringLiteral("The resolver daemon no longer carries the takeover"));
    emit signalTakeover(carries);
}

void CheckerResolved::setPresent(bool running)
{
    if (running == present)
        return;
    present = running;
    emit signalPresence(running);
}

void CheckerResolved::fail(Failure failure, const QString &line)
{
    failures->write(failure, line);
}
