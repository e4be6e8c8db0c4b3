#include "categorylog.h"
#include "checkerresolved.h"
#include "daemoncase.h"
#include "sandboxguard.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/socket.h>

Q_DECLARE_METATYPE(resolved::Link)
Q_DECLARE_METATYPE(resolved::Links)
Q_DECLARE_METATYPE(resolved::Step)

using resolved::Domain;
using resolved::Link;
using resolved::Links;
using resolved::Server;

namespace {
// The length of 4 is passed because the second byte is zero and would otherwise end the string
// after one byte.
const Server lan{AF_INET, QByteArray("\xc0\x00\x02\x01", 4)};    // 192.0.2.1
const Server pushed{AF_INET, QByteArray("\xc0\x00\x02\x09", 4)}; // 192.0.2.9
// Four bytes of prefix, eleven zeros and a last byte of 1 make up the 16 bytes of an IPv6 address.
const Server lanV6{AF_INET6, QByteArray("\x20\x01\x0d\xb8", 4) + QByteArray(11, '\0') + '\x01'};
const Server local = resolved::localServer();
const Domain search{QStringLiteral("example.lan"), false};
// Route-only: names under it are sent to the link, but it is not tried as a suffix for short
// names.
const Domain corp{QStringLiteral("corp.example"), true};
const Domain every = resolved::everyName();
} // namespace

// The resolver daemon's manager object as far as the checker uses it: the links' servers and domains, and the
// calls that set and revert them. A change is signalled as the daemon does, unless told to keep quiet.
class ResolvedStandIn : public QDBusVirtualObject
{
public:
    Links links;
    // Index 0 marks a server of the daemon's own, tied to no link. This one is not a loopback
    // address, so the takeover stays incomplete until a reload replaces it.
    QList<resolved::ServerEntry> global{{0, AF_INET, QByteArray("\x09\x09\x09\x09", 4)}};
    // When false, each call gets an error reply, the reading of the properties included.
    bool answering = true;
    bool signalling = true;
    // Calls other than GetAll with their interface index, such as "SetLinkDNS 2". Readings leave
    // no entry, so a test can ask that nothing was changed however often the checker reads.
    QStringList calls;

    // Changes a link from the daemon's side, as a network manager's push would. It leaves no entry
    // in calls, which stays a record of what the checker did.
    void push(int ifindex, const Link &link, const QDBusConnection &connection)
    {
        links[ifindex] = link;
        changed(connection);
    }

    QString introspect(const QString &) const override { return QString(); }

    // GetAll builds its lists from links and global at that moment; other calls are recorded and,
    // unless refused, answered and followed by a change signal. Returning true tells Qt that the
    // message was handled, so it sends no error of its own.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // The test reads this state without locks: calls must come in on its own thread.
        if (QThread::currentThread() != thread())
            qFatal("the stand-in was called on another thread");
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (!answering) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                                     QStringLiteral("stand-in told not to answer")));
            return true;
        }
        if (member == "GetAll") {
            // As the daemon lists them: a loopback server under the loopback link's index.
            QList<resolved::ServerEntry> servers;
            // After a reload with the drop-in in place the global server is the forwarder, and its
            // index moves from 0 to 1.
            for (const resolved::ServerEntry &entry : global)
                servers.append(
                    {resolved::isLoopback({entry.family, entry.address}) ? 1 : 0, entry.family, entry.address});
            QList<resolved::DomainEntry> domains;
            // With link 3 on the forwarder, its server appears under index 1 and just its domains
            // still carry the 3. The reader has to find the link again through those domains.
            for (auto link = links.cbegin(); link != links.cend(); ++link) {
                for (const Server &server : link->servers)
                    servers.append({resolved::isLoopback(server) ? 1 : link.key(), server.family, server.address});
                for (const Domain &domain : link->domains)
                    domains.append({link.key(), domain.name, domain.routeOnly});
            }
            QVariantMap properties{{"DNS", QVariant::fromValue(servers)},
                                   {"Domains", QVariant::fromValue(domains)},
                                   {"LLMNRHostname", QStringLiteral("host")}};
            connection.send(message.createReply(QVariant(properties)));
            return true;
        }
        const int ifindex = args.value(0).toInt();
        calls.append(member + QLatin1Char(' ') + QString::number(ifindex));
        // The call is already recorded here, so an attempt on the loopback link shows in calls
        // although no link changes.
        if (ifindex == 1) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                     QStringLiteral("Link lo is loopback device.")));
            return true;
        }
        // Servers and domains arrive in separate calls, each followed by a signal, so a reading in
        // between can meet a link that is half changed. RevertLink drops the entry altogether, as
        // nothing here pushes settings again.
        if (member == "SetLinkDNS")
            links[ifindex].servers = qdbus_cast<QList<Server>>(args.value(1));
        else if (member == "SetLinkDomains")
            links[ifindex].domains = qdbus_cast<QList<Domain>>(args.value(1));
        else if (member == "RevertLink")
            links.remove(ifindex);
        connection.send(message.createReply());
        changed(connection);
        return true;
    }

private:
    // Names DNS as invalidated and sends no values, so whoever hears the signal has to read the
    // properties again.
    void changed(const QDBusConnection &connection)
    {
        if (!signalling)
            return;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/resolve1"),
                                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.resolve1.Manager") << QVariantMap() << QStringList{"DNS"};
        connection.send(signal);
    }
};

// The service manager: records each reload with what the drop-in held at that moment, and has the daemon's
// global scope follow the drop-in as a reload does.
class SystemdStandIn : public QDBusVirtualObject
{
public:
    QString dropIn;
    QStringList reloads;
    // Not owned. handleMessage writes to it, so it has to be set before the first call can arrive.
    ResolvedStandIn *resolve1 = nullptr;

    QString introspect(const QString &) const override { return QString(); }
    // Whether the drop-in opens decides both the recorded entry and the daemon's global server:
    // the forwarder's address with the file, the other one without. No property signal is sent
    // from here, so the checker needs a reading of its own to learn of the new global scope.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QFile file(dropIn);
        const QString seen = file.open(QIODevice::ReadOnly) ? QStringLiteral("with") : QStringLiteral("without");
        reloads.append(message.member() + QLatin1Char(' ') + message.arguments().value(0).toString() + ' ' + seen +
                       " drop-in");
        resolve1->global = {{0, AF_INET, file.isOpen() ? local.address : QByteArray("\x09\x09\x09\x09", 4)}};
        // The reply has the form of a real one, the path of a queued job, although the change is
        // already made.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath("/job/1"))));
        return true;
    }
};

class TestCheckerResolved : public QObject, DaemonCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void readingTheManager_data();
    void readingTheManager();
    void takeoverPlan_data();
    void takeoverPlan();
    void givebackPlan_data();
    void givebackPlan();
    void signInTakesEveryScopeAndSignOutGivesItBack();
    void linksThatChangeOrAppearAreCoveredAgain_data();
    void linksThatChangeOrAppearAreCoveredAgain();
    void quickSignInsAndOutsEndInTheLastState();
    void daemonStartingLaterIsTakenOver();
    void restartWhileSignedInRevertsOnSignOut();
    void failuresAreLoggedOnceAndTheRestGoesOn_data();
    void failuresAreLoggedOnceAndTheRestGoesOn();

private:
    // With false the object is on the bus but the service name is not, which is a daemon yet to
    // start.
    void startStandIn(bool registerName = true);
    CheckerResolved *makeChecker(const QDBusConnection &connection);
    QString dropIn() const { return dir->filePath(QStringLiteral("resolved.conf.d/dnsagent.conf")); }
    // Link 3 routes every name from the start, so a takeover must not add that domain twice and
    // the return must leave it in place.
    Links ownLinks() const { return {{2, Link{{lan}, {search}}}, {3, Link{{lanV6, lan}, {corp, every}}}}; }

    PrivateBus bus;
    ResolvedStandIn *resolve1 = nullptr;
    SystemdStandIn *systemd1 = nullptr;
    CheckerResolved *checker = nullptr;
    QStringList logged;
};

void TestCheckerResolved::initTestCase()
{
    // The structures for servers and domains have to be registered before a message can carry
    // them.
    resolved::registerTypes();
    categorylog::record("CHECKERRESOLVED", &logged);
    QVERIFY2(bus.start(), "dbus-daemon did not start");
}

void TestCheckerResolved::init()
{
    begin(bus);
    logged.clear();
    resolve1 = new ResolvedStandIn;
    resolve1->links = ownLinks();
    systemd1 = new SystemdStandIn;
    systemd1->dropIn = dropIn();
    systemd1->resolve1 = resolve1;
    QVERIFY(standInBus.registerVirtualObject("/org/freedesktop/systemd1", systemd1, QDBusConnection::SingleNode));
    QVERIFY(standInBus.registerService("org.freedesktop.systemd1"));
}

void TestCheckerResolved::startStandIn(bool registerName)
{
    QVERIFY(standInBus.registerVirtualObject("/org/freedesktop/resolve1", resolve1, QDBusConnection::SingleNode));
    if (registerName)
        QVERIFY(standInBus.registerService("org.freedesktop.resolve1"));
}

// The grace is how long the daemon's name may be missing before it counts as stopped. At 200 ms
// the tests can sit it out; daemonStartingLaterIsTakenOver waits twice that.
CheckerResolved *TestCheckerResolved::makeChecker(const QDBusConnection &connection)
{
    checker = new CheckerResolved(dropIn(), connection);
    checker->setRestartGrace(200);
    return checker;
}

void TestCheckerResolved::cleanup()
{
    delete checker;
    checker = nullptr;
    end();
    delete resolve1;
    delete systemd1;
}

// Each row gives the daemon's two lists, the links to be made out of them, and whether the
// forwarder is all that is left to ask.
void TestCheckerResolved::readingTheManager_data()
{
    using resolved::DomainEntry;
    using resolved::ServerEntry;
    QTest::addColumn<QList<ServerEntry>>("servers");
    QTest::addColumn<QList<DomainEntry>>("domains");
    QTest::addColumn<Links>("links");
    QTest::addColumn<bool>("complete");

    const ServerEntry globalOwn{0, AF_INET, QByteArray("\x08\x08\x08\x08", 4)};
    // The daemon lists every loopback server under index 1, the global one and the links' alike.
    const ServerEntry onLoopback{1, AF_INET, local.address};
    const ServerEntry v6Loopback{1, AF_INET6, QByteArray(15, '\0') + '\x01'};
    const ServerEntry lanOn3{3, AF_INET, lan.address};
    // A single server outside loopback is enough to make the takeover incomplete.
    QTest::newRow("before sign-in") << QList<ServerEntry>{lanOn3} << QList<DomainEntry>{{3, "example.lan", false}}
                                    << Links{{3, Link{{lan}, {search}}}} << false;
    // Both servers sit under index 1, one of them global and one belonging to link 3. The
    // route-only root domain ties link 3 to the forwarder, so the link is read as having the local
    // server.
    QTest::newRow("taken over: the link known by its domains")
        << QList<ServerEntry>{onLoopback, onLoopback} << QList<DomainEntry>{{3, "example.lan", false}, {3, ".", true}}
        << Links{{3, Link{{local}, {search, every}}}} << true;
    // The IPv6 loopback address is read back as the same local server, so later comparisons have
    // one form to deal with.
    QTest::newRow("::1 is loopback too") << QList<ServerEntry>{v6Loopback} << QList<DomainEntry>{{3, ".", true}}
                                         << Links{{3, Link{{local}, {every}}}} << true;
    // Link 3 is covered, but the server at index 0 could still be asked.
    QTest::newRow("a global server of the daemon's own")
        << QList<ServerEntry>{globalOwn, onLoopback} << QList<DomainEntry>{{3, ".", true}}
        << Links{{3, Link{{local}, {every}}}} << false;
    // Link 3 has a server listed under its own index and is read with it. Link 4 has none and is
    // known by its root domain. The server on link 3 makes the whole incomplete.
    QTest::newRow("a link pushed anew beside ours")
        << QList<ServerEntry>{onLoopback, lanOn3} << QList<DomainEntry>{{3, "example.lan", false}, {4, ".", true}}
        << Links{{3, Link{{lan}, {search}}}, {4, Link{{local}, {every}}}} << false;
    // Link 5 has neither a server nor the root domain, so it is left out and does not stand in the
    // way of completeness.
    QTest::newRow("domains without servers get no queries")
        << QList<ServerEntry>{onLoopback} << QList<DomainEntry>{{5, "corp.example", true}} << Links{} << true;
    // An empty server list must not pass for a list without foreign servers.
    QTest::newRow("no server at all: the daemon's compiled-in ones")
        << QList<ServerEntry>{} << QList<DomainEntry>{} << Links{} << false;
}

void TestCheckerResolved::readingTheManager()
{
    QFETCH(QList<resolved::ServerEntry>, servers);
    QFETCH(QList<resolved::DomainEntry>, domains);
    QFETCH(Links, links);
    QFETCH(bool, complete);
    const Links read = resolved::linksOf(servers, domains);
    QVERIFY(read == links);
    QCOMPARE(resolved::takeoverComplete(servers, read), complete);
}

// Each row gives the links as read, what was remembered earlier, the links that need a step and
// what is remembered afterwards.
void TestCheckerResolved::takeoverPlan_data()
{
    QTest::addColumn<Links>("current");
    QTest::addColumn<Links>("rememberedBefore");
    QTest::addColumn<QList<int>>("changed");
    QTest::addColumn<Links>("rememberedAfter");

    const Links own = ownLinks();
    QTest::newRow("links with their own servers") << own << Links{} << QList<int>{2, 3} << own;
    // Nothing is remembered either. Storing these settings as the link's own would hand the
    // forwarder back at sign-out.
    QTest::newRow("already on the forwarder")
        << Links{{2, Link{{local}, {search, every}}}} << Links{} << QList<int>{} << Links{};
    // The step adds the missing root domain. The memory keeps the link's earlier servers, as the
    // present one is the forwarder.
    QTest::newRow("on the forwarder without ~.: set, its servers not taken for its own")
        << Links{{2, Link{{local}, {search}}}} << Links{{2, own[2]}} << QList<int>{2} << Links{{2, own[2]}};
    // Link 2 was remembered with lan and now has pushed, so the older entry is replaced.
    QTest::newRow("the manager pushed new servers: they are the ones to give back")
        << Links{{2, Link{{pushed}, {}}}} << Links{{2, own[2]}} << QList<int>{2} << Links{{2, Link{{pushed}, {}}}};
    // A server list that is more than the forwarder counts as the link's own and is remembered
    // whole, the local server included.
    QTest::newRow("the forwarder beside other servers")
        << Links{{4, Link{{local, lan}, {}}}} << Links{} << QList<int>{4} << Links{{4, Link{{local, lan}, {}}}};
}

void TestCheckerResolved::takeoverPlan()
{
    QFETCH(Links, current);
    QFETCH(Links, rememberedBefore);
    QFETCH(QList<int>, changed);
    QFETCH(Links, rememberedAfter);

    // The plan updates this copy in place besides returning the steps, so both results are
    // compared below.
    Links remembered = rememberedBefore;
    const QList<resolved::Step> steps = resolved::takeoverPlan(current, &remembered);
    QList<int> indexes;
    for (const resolved::Step &step : steps) {
        indexes.append(step.ifindex);
        QVERIFY(!step.revert);
        QVERIFY(resolved::carriesTakeover(step.settings));
        // The link's own domains still search and route, to the forwarder.
        for (const Domain &domain : current[step.ifindex].domains)
            QVERIFY(step.settings.domains.contains(domain));
        // Link 3 of ownLinks brings the root domain with it, and adding it without a look would
        // make two.
        QCOMPARE(step.settings.domains.count(every), 1);
    }
    QCOMPARE(indexes, changed);
    QCOMPARE(remembered, rememberedAfter);
}

void TestCheckerResolved::givebackPlan_data()
{
    QTest::addColumn<Links>("current");
    QTest::addColumn<Links>("remembered");
    QTest::addColumn<QList<resolved::Step>>("expected");

    const Links own = ownLinks();
    // What a link looks like while taken over: the forwarder as its one server, and the root
    // domain after its own.
    const Link ours{{local}, {search, every}};
    // The step carries the remembered settings whole, so link 3 regains corp although its current
    // domains lack it.
    QTest::newRow("remembered links get their own back")
        << Links{{2, ours}, {3, ours}} << own << QList<resolved::Step>{{2, own[2], false}, {3, own[3], false}};
    // With nothing remembered, the step has revert set and empty settings.
    QTest::newRow("not remembered: reverted, its manager pushes anew")
        << Links{{5, ours}} << Links{} << QList<resolved::Step>{{5, Link{}, true}};
    // The current server is not the forwarder, so the remembered settings are out of date and must
    // not be put over it.
    QTest::newRow("set by someone else since: left alone")
        << Links{{2, Link{{pushed}, {}}}} << own << QList<resolved::Step>{};
    QTest::newRow("a remembered link that is gone") << Links{} << own << QList<resolved::Step>{};
}

void TestCheckerResolved::givebackPlan()
{
    QFETCH(Links, current);
    QFETCH(Links, remembered);
    QFETCH(QList<resolved::Step>, expected);
    const QList<resolved::Step> steps = resolved::givebackPlan(current, remembered);
    // The sizes are compared first, as the loop indexes both lists with the same number.
    QCOMPARE(steps.size(), expected.size());
    for (int i = 0; i < steps.size(); ++i) {
        QCOMPARE(steps[i].ifindex, expected[i].ifindex);
        QCOMPARE(steps[i].revert, expected[i].revert);
        QVERIFY(steps[i].settings == expected[i].settings);
    }
}

void TestCheckerResolved::signInTakesEveryScopeAndSignOutGivesItBack()
{
    REQUIRE_SANDBOX();
    const Links own = ownLinks();
    startStandIn();
    makeChecker(checkerBus);
    QSignalSpy takeover(checker, &CheckerResolved::signalTakeover);
    QCOMPARE(logged, QStringList{"CREATE"});
    // A start without a sign-in must touch neither the drop-in nor the links.
    QTest::qWait(300);
    QVERIFY(!QFileInfo::exists(dropIn()));
    QCOMPARE(resolve1->calls, QStringList());

    checker->slotLogin();
    // The drop-in has to be there when the slot returns. The reload and the calls to the daemon
    // follow through the event loop and are waited for.
    QFile file(dropIn());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), resolved::dropIn());
    // Mode 0644, or 0x6644 in Qt's flags, lets the daemon read the file under an account of its
    // own.
    QCOMPARE(QFileInfo(dropIn()).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                             QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
    QTRY_COMPARE(systemd1->reloads, QStringList{"ReloadOrRestartUnit systemd-resolved.service with drop-in"});
    QTRY_VERIFY(resolve1->links.size() == 2 && resolved::carriesTakeover(resolve1->links[2]) &&
                resolved::carriesTakeover(resolve1->links[3]));
    QCOMPARE(resolve1->links[2].domains, (QList<Domain>{search, every}));
    // Link 2 had the root domain appended, while link 3 keeps the two domains it had.
    QCOMPARE(resolve1->links[3].domains, (QList<Domain>{corp, every}));
    // One signal stands for the whole takeover, although two links were changed.
    QTRY_COMPARE(takeover.size(), 1);
    QCOMPARE(takeover[0][0].toBool(), true);

    // A second sign-in changes nothing: no reload, no call.
    const QStringList calls = resolve1->calls;
    checker->slotLogin();
    QTest::qWait(500);
    QCOMPARE(systemd1->reloads.size(), 1);
    QCOMPARE(resolve1->calls, calls);

    checker->slotLogout();
    QVERIFY(!QFileInfo::exists(dropIn()));
    QTRY_COMPARE(systemd1->reloads.size(), 2);
    QCOMPARE(systemd1->reloads.last(), QStringLiteral("ReloadOrRestartUnit systemd-resolved.service without drop-in"));
    QTRY_COMPARE(resolve1->links, own);
    // Compared without a further wait, so the end of the takeover has to be told by the time the
    // links are back.
    QCOMPARE(takeover.size(), 2);
    QCOMPARE(takeover[1][0].toBool(), false);
    QCOMPARE(logged, (QStringList{"CREATE", "Every query of the resolver daemon goes to the forwarder",
                                  "The resolver daemon no longer carries the takeover"}));
}

void TestCheckerResolved::linksThatChangeOrAppearAreCoveredAgain_data()
{
    QTest::addColumn<bool>("signalled");
    QTest::newRow("the daemon signals the change") << true;
    // Then only the periodic reading finds it.
    QTest::newRow("the change goes unsignalled") << false;
}

void TestCheckerResolved::linksThatChangeOrAppearAreCoveredAgain()
{
    REQUIRE_SANDBOX();
    QFETCH(bool, signalled);
    // The flag is stored before the checker is built, so it starts signed in and takes over
    // without slotLogin.
    storeFlag(true);
    startStandIn();
    makeChecker(checkerBus);
    // Without the signal only the periodic reading sees the change; with it, that reading must not be needed.
    checker->setPollInterval(signalled ? 3600000 : 500);
    QTRY_VERIFY(resolved::carriesTakeover(resolve1->links[2]) && resolved::carriesTakeover(resolve1->links[3]));

    // A reconnect: the network manager pushes new servers on link 2; a VPN comes up as link 7.
    resolve1->signalling = signalled;
    const Link vpn{{pushed}, {corp}};
    resolve1->push(2, Link{{pushed}, {search}}, standInBus);
    resolve1->push(7, vpn, standInBus);
    // In the signalled row the next periodic reading is an hour away, far beyond these 15 s, so
    // the signal must have led to the new calls.
    QTRY_VERIFY_WITH_TIMEOUT(
        resolved::carriesTakeover(resolve1->links[2]) && resolved::carriesTakeover(resolve1->links[7]), 15000);

    // Signing out gives back what the manager pushed last, not what the link had at sign-in.
    resolve1->signalling = true;
    checker->slotLogout();
    // Link 2 returns to pushed instead of lan, and link 7, which did not exist at the start,
    // returns to what it came up with.
    QTRY_COMPARE(resolve1->links, (Links{{2, Link{{pushed}, {search}}}, {3, ownLinks()[3]}, {7, vpn}}));
}

void TestCheckerResolved::quickSignInsAndOutsEndInTheLastState()
{
    REQUIRE_SANDBOX();
    startStandIn();
    makeChecker(checkerBus);
    // Readings overlap with the calls of earlier ones; none may plan from a state that is already stale.
    for (int attempt = 0; attempt < 20; ++attempt) {
        checker->slotLogin();
        // The waits run through 0 to 4 ms here and 0 to 2 ms below. All 15 pairings occur within
        // 20 rounds, so replies and new sign-ins meet at varied moments.
        QTest::qWait(attempt % 5);
        checker->slotLogout();
        QTest::qWait(attempt % 3);
    }
    QTRY_COMPARE(resolve1->links, ownLinks());
    // A late reply to an earlier sign-in could still lead to the links being set again, which the
    // second comparison would show.
    QTest::qWait(500);
    QCOMPARE(resolve1->links, ownLinks());
    // One unhurried round shows that the quick ones left the checker able to take over and give
    // back.
    checker->slotLogin();
    QTRY_VERIFY(resolved::carriesTakeover(resolve1->links[2]) && resolved::carriesTakeover(resolve1->links[3]));
    checker->slotLogout();
    QTRY_COMPARE(resolve1->links, ownLinks());
}

void TestCheckerResolved::daemonStartingLaterIsTakenOver()
{
    REQUIRE_SANDBOX();
    storeFlag(true);
    startStandIn(false);
    makeChecker(checkerBus);
    QSignalSpy takeover(checker, &CheckerResolved::signalTakeover);
    QSignalSpy presence(checker, &CheckerResolved::signalPresence);
    QTest::qWait(300);
    // Signed in, but without a daemon there is nothing to write a drop-in for, and an absence at
    // the start is not signalled.
    QVERIFY(!QFileInfo::exists(dropIn()));
    QCOMPARE(presence.size(), 0);

    QVERIFY(standInBus.registerService("org.freedesktop.resolve1"));
    QTRY_COMPARE(presence.size(), 1);
    QCOMPARE(presence[0][0].toBool(), true);
    QTRY_VERIFY(QFileInfo::exists(dropIn()));
    QTRY_COMPARE(systemd1->reloads.size(), 1);
    QTRY_VERIFY(resolved::carriesTakeover(resolve1->links[2]) && resolved::carriesTakeover(resolve1->links[3]));
    QTRY_COMPARE(takeover.size(), 1);

    // A restart (the name back within the grace) is no stop: nothing is told, the links are covered again.
    QVERIFY(standInBus.unregisterService("org.freedesktop.resolve1"));
    QVERIFY(standInBus.registerService("org.freedesktop.resolve1"));
    // The 400 ms outlast the grace of 200 ms, so a restart wrongly taken for a stop would have
    // been told by now.
    QTest::qWait(400);
    QCOMPARE(presence.size(), 1);
    QCOMPARE(takeover.size(), 1);

    // It stops: nothing carries the takeover any more.
    QVERIFY(standInBus.unregisterService("org.freedesktop.resolve1"));
    QTRY_COMPARE(takeover.size(), 2);
    QCOMPARE(takeover[1][0].toBool(), false);
    // Compared without a wait, so the absence has to be told together with the end of the
    // takeover.
    QCOMPARE(presence.size(), 2);
    QCOMPARE(presence[1][0].toBool(), false);
}

void TestCheckerResolved::restartWhileSignedInRevertsOnSignOut()
{
    REQUIRE_SANDBOX();
    // The service was killed while signed in: the links carry the takeover, and what they had is not known.
    resolve1->links = {{2, Link{{local}, {search, every}}}};
    storeFlag(true);
    startStandIn();
    makeChecker(checkerBus);
    // No drop-in was there, so this start writes it and causes the first reload.
    QTRY_COMPARE(systemd1->reloads.size(), 1);
    checker->slotLogout();
    QTRY_VERIFY(resolve1->calls.contains("RevertLink 2"));
    QVERIFY(resolve1->links.isEmpty());
    QVERIFY(!QFileInfo::exists(dropIn()));

    // The same when the service starts signed out and finds its drop-in still there.
    delete checker;
    checker = nullptr;
    // An entry from the first half must not satisfy the check below. The reloads are kept and go
    // on counting.
    resolve1->calls.clear();
    resolve1->links = {{4, Link{{local}, {every}}}};
    QVERIFY(QDir().mkpath(QFileInfo(dropIn()).absolutePath()));
    QFile left(dropIn());
    QVERIFY(left.open(QIODevice::WriteOnly));
    left.write(resolved::dropIn());
    // Closed here so that the text is written out before the checker starts.
    left.close();
    storeFlag(false);
    makeChecker(checkerBus);
    QTRY_VERIFY(resolve1->calls.contains("RevertLink 4"));
    QVERIFY(!QFileInfo::exists(dropIn()));
    // One reload from the signed-in start, one from the sign-out and one from removing the
    // leftover file.
    QTRY_COMPARE(systemd1->reloads.size(), 3);
}

void TestCheckerResolved::failuresAreLoggedOnceAndTheRestGoesOn_data()
{
    // The first column picks the set-up in the test body, the second is the text that its one log
    // line has to contain.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("line");
    QTest::newRow("the daemon does not answer") << "not answering"
                                                << "The resolver daemon does not answer";
    QTest::newRow("the drop-in's directory cannot be made") << "directory"
                                                            << "Unable to write";
    QTest::newRow("no system bus") << "no bus"
                                   << "The system bus cannot be reached";
}

void TestCheckerResolved::failuresAreLoggedOnceAndTheRestGoesOn()
{
    REQUIRE_SANDBOX();
    QFETCH(QString, failure);
    QFETCH(QString, line);
    startStandIn();
    QString path = dropIn();
    if (failure == "not answering") {
        // The daemon's name stays on the bus, so it counts as present while each call to it ends
        // in an error.
        resolve1->answering = false;
    } else if (failure == "directory") {
        // A file where the directory should be.
        QFile blocker(QFileInfo(dropIn()).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    // No bus listens at this path, so the connection cannot be made. The name varies with round
    // because Qt hands back the existing connection for a name still in use.
    QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                            QStringLiteral("nowhere%1").arg(round));
    makeChecker(failure == "no bus" ? nowhere : checkerBus);
    QSignalSpy takeover(checker, &CheckerResolved::signalTakeover);

    // Three rounds meet the same failure at both sign-in and sign-out, and one line from all of
    // them is expected.
    for (int attempt = 0; attempt < 3; ++attempt) {
        checker->slotLogin();
        QTest::qWait(300);
        checker->slotLogout();
        QTest::qWait(300);
    }
    QTRY_VERIFY(logged.size() >= 2);
    // Leaves time for a repeated line to arrive before the exact count is taken.
    QTest::qWait(300);
    QCOMPARE(logged.size(), 2);
    QCOMPARE(logged.filter(line).size(), 1);
    QCOMPARE(logged.filter("CREATE").size(), 1);
    if (failure == "directory") {
        // Without the global scope the links are still taken over while signed in.
        checker->slotLogin();
        // The global server stays as it was without the drop-in, so the links are covered while
        // the takeover as a whole remains incomplete and is not signalled.
        QTRY_VERIFY(resolved::carriesTakeover(resolve1->links[2]));
    }
    // The resolver configuration file is then kept as a file naming the forwarder.
    QTest::qWait(300);
    QCOMPARE(takeover.size(), 0);
    QDBusConnection::disconnectFromBus(nowhere.name());
}

QTEST_GUILESS_MAIN(TestCheckerResolved)
#include "tst_checkerresolved.moc"
