#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>

class QDBusArgument;
class QDBusMessage;
class QDBusPendingCallWatcher;
class QTimer;
class ThrottledLog;

Q_DECLARE_LOGGING_CATEGORY(checker_resolved)

// What the system's caching resolver daemon is told while the user is signed in, and how its links are read
// and given back. Its D-Bus types are kept as they travel.
namespace resolved {

// One name server of a link: the address family (AF_INET, AF_INET6) and the address's bytes, "(iay)".
struct Server
{
    int family = 0;
    QByteArray address;
    bool operator==(const Server &other) const { return family == other.family && address == other.address; }
};

// One search or routing domain of a link, "(sb)": "." with routeOnly is "~.", the route of every name.
struct Domain
{
    QString name;
    bool routeOnly = false;
    bool operator==(const Domain &other) const { return name == other.name && routeOnly == other.routeOnly; }
};

// The manager's "DNS" and "Domains" properties list these for every link, ifindex 0 being the global scope.
struct ServerEntry
{
    int ifindex = 0;
    int family = 0;
    QByteArray address;
};
struct DomainEntry
{
    int ifindex = 0;
    QString name;
    bool routeOnly = false;
};

struct Link
{
    QList<Server> servers;
    QList<Domain> domains;
    bool operator==(const Link &other) const { return servers == other.servers && domains == other.domains; }
};
using Links = QMap<int, Link>; // by interface index

// What the service asks of a link: the local forwarder as its only server, and one step of the plan.
struct Step
{
    int ifindex = 0;
    Link settings;
    bool revert = false; // hand the link back to its defaults (its manager pushes anew)
};

Server localServer(); // 127.0.0.1, the forwarder
Domain everyName();   // "~."

// The drop-in that makes the global scope ask only the forwarder, for every name.
QByteArray dropIn();

// A loopback address (127.0.0.0/8, ::1): the daemon lists such a server with the loopback link's index,
// whichever link or scope it is set on.
bool isLoopback(const Server &server);

// The links that have name servers (only those get queries), from the manager's properties. A link whose
// servers are all loopback ones is known only by its domains: one with "~." is taken to be on the forwarder.
Links linksOf(const QList<ServerEntry> &servers, const QList<DomainEntry> &domains);

// True when every query the link gets goes to the forwarder.
bool carriesTakeover(const Link &link);

// The link's settings while signed in: the forwarder as its only server, its own domains kept (their names
// still search and route, but to the forwarder), "~." added.
Link takeoverOf(const Link &link);

// Signing in, or a link that appeared or changed: the steps that put every link on the forwarder, and the
// links' own settings to give back later (updated with whatever their manager pushed meanwhile).
QList<Step> takeoverPlan(const Links &current, Links *remembered);

// True when every query goes to the forwarder: the global scope has no server of its own (the drop-in is in
// force), some scope has the forwarder, and every link carries the takeover.
bool takeoverComplete(const QList<ServerEntry> &servers, const Links &links);

// Signing out: every link still on the forwarder gets back what it had, or is reverted when that is not known
// (the service restarted meanwhile); a link someone else has set since is left alone.
QList<Step> givebackPlan(const Links &current, const Links &remembered);

} // namespace resolved

Q_DECLARE_METATYPE(resolved::Server)
Q_DECLARE_METATYPE(resolved::Domain)
Q_DECLARE_METATYPE(resolved::ServerEntry)
Q_DECLARE_METATYPE(resolved::DomainEntry)

QDBusArgument &operator<<(QDBusArgument &argument, const resolved::Server &server);
const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::Server &server);
QDBusArgument &operator<<(QDBusArgument &argument, const resolved::Domain &domain);
const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::Domain &domain);
QDBusArgument &operator<<(QDBusArgument &argument, const resolved::ServerEntry &entry);
const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::ServerEntry &entry);
QDBusArgument &operator<<(QDBusArgument &argument, const resolved::DomainEntry &entry);
const QDBusArgument &operator>>(const QDBusArgument &argument, resolved::DomainEntry &entry);

namespace resolved {
// Registers the types above with QtDBus (once per process).
void registerTypes();
} // namespace resolved

// While the user is signed in, makes the system's caching resolver daemon, where it runs, send every query to
// the local forwarder: its global scope through a drop-in file and a reload, each link with name servers over
// its D-Bus interface, links that appear or change later included. Signing out removes the drop-in and gives
// every link back what it had. The resolver configuration file is kept by CheckerDNS all the same, so that a
// daemon that fails or stops leaves the programs that read the file filtered.
class CheckerResolved : public QObject
{
    Q_OBJECT

public:
    // dropInPath: the drop-in file (its directory is made when missing); bus: the system bus.
    CheckerResolved(QString dropInPath, QDBusConnection bus, QObject *parent = nullptr);

    // How long a call may wait for the daemon's answer.
    void setCallTimeout(int milliseconds) { callTimeoutMs = milliseconds; }
    // How often the links are read while signed in, besides every change the daemon signals.
    void setPollInterval(int milliseconds);
    // How long the daemon's name may stay unowned before the daemon is taken as gone (a restart in between).
    void setRestartGrace(int milliseconds);

signals:
    // Whether the daemon now sends every query to the forwarder; told on every change.
    void signalTakeover(bool carries);
    // Whether the daemon runs (its name owned on the bus); told on every change.
    void signalPresence(bool running);

public slots:
    void slotLogin();
    void slotLogout();

private slots:
    void slotOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);
    void slotPropertiesChanged(const QDBusMessage &message);

private:
    enum Failure : quint64
    {
        NoBus,
        NotAnswering,
        DropInNotWritten,
        DropInNotRemoved,
        ReloadFailed,
        LinkRefused
    };

    void apply();
    void askPresence();
    void reconcile();
    bool writeDropIn();
    bool removeDropIn();
    void reload();
    void readLinks();
    void planFrom(const QVariantMap &managerProperties);
    void runSteps(const QList<resolved::Step> &steps);
    void call(const QDBusMessage &message, Failure failure, const QString &what);
    void fail(Failure failure, const QString &line);
    void setCarrying(bool carries);
    void setPresent(bool running);

    QString dropInPath;
    QDBusConnection bus;
    bool control = false;
    bool present = false;
    bool leftover = false; // a drop-in of an earlier run was found while signed out
    bool carrying = false;
    bool confirming = false;          // a reading is to confirm the calls of the one before
    bool reloadAfterGiveback = false; // the drop-in is gone, the daemon reloads once the links are given back
    bool reading = false;             // a reading of the links is under way
    bool readAgain = false;           // and another was asked for meanwhile
    int callTimeoutMs = 5000;
    resolved::Links remembered;
    QTimer *settle = nullptr; // gathers a burst of property changes into one reading
    QTimer *gone = nullptr;   // the name lost: gone unless it comes back within the grace
    QTimer *poll = nullptr;   // reads the links now and then: not every change of a link is signalled
    ThrottledLog *failures = nullptr;
};
