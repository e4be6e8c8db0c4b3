#include "agentdns.h"

#include "checkerautostart.h"
#include "checkercertificate.h"
#include "checkerdns.h"
#include "checkernetwork.h"
#include "checkernetworkmanager.h"
#include "checkerresolved.h"
#include "checkeruid.h"
#include "checkerversion.h"
#include "constants.h"
#include "dnssniffertcp.h"
#include "dnssnifferudp.h"
#include "httpsniffer.h"
#include "localserver.h"
#include "logging.h"
#include "webclient.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSemaphore>
#include <QThread>

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    // One client, and with it one network access manager, carries the requests of every component and the
    // log uploads, which have waited for it since the banner.
    webClient = new WebClient(QUrl(strUrlAPI), this);
    Logging::setWebClient(webClient);

    checkerAutostart = new CheckerAutostart(qAppName() + QStringLiteral("gui"), this);
    checkerCertificate = new CheckerCertificate(strAddrForCrt, this, webClient);
    checkerDNS = new CheckerDNS(strAddrFileDNS, this, strAddrNoteResolvConf);
    const QDBusConnection systemBus = QDBusConnection::systemBus();
    checkerResolved = new CheckerResolved(strAddrResolvedDir + qAppName() + QStringLiteral(".conf"), systemBus, this);
    checkerNetworkManager =
        new CheckerNetworkManager(strAddrNetworkManagerDir + qAppName() + QStringLiteral(".conf"), systemBus, this);
    checkerNetwork = new CheckerNetwork(this, webClient);
    checkerUID = new CheckerUID(this, webClient);
    checkerVersion = new CheckerVersion(strVersion, this, webClient);
    startForwarders();
    localServer = new LocalServer(strLSocketName, this);
    httpSniffer = new HTTPSniffer(this);

    connect(localServer, &LocalServer::signalGetVersion, checkerVersion, &CheckerVersion::slotGetVersion);
    connect(localServer, &LocalServer::signalUpdate, checkerVersion, &CheckerVersion::slotUpdate);
    connect(localServer, &LocalServer::signalCancelDownload, checkerVersion, &CheckerVersion::slotCancelDownload);
    connect(localServer, &LocalServer::signalCompleteUpdate, checkerVersion, &CheckerVersion::slotCompleteUpdate);
    connect(localServer, &LocalServer::signalLogout, checkerDNS, &CheckerDNS::slotLogout);
    connect(localServer, &LocalServer::signalLogin, checkerDNS, &CheckerDNS::slotLogin);
    connect(localServer, &LocalServer::signalLogout, checkerResolved, &CheckerResolved::slotLogout);
    connect(localServer, &LocalServer::signalLogin, checkerResolved, &CheckerResolved::slotLogin);
    connect(localServer, &LocalServer::signalLogout, checkerNetworkManager, &CheckerNetworkManager::slotLogout);
    connect(localServer, &LocalServer::signalLogin, checkerNetworkManager, &CheckerNetworkManager::slotLogin);
    connect(checkerResolved, &CheckerResolved::signalTakeover, checkerDNS, &CheckerDNS::slotResolvedTakeover);
    connect(localServer, &LocalServer::signalCheckUID, checkerUID, qOverload<QByteArray>(&CheckerUID::slotCheckUID));
    connect(checkerVersion, &CheckerVersion::signalVersions, localServer, &LocalServer::slotVersions);
    connect(checkerVersion, &CheckerVersion::signalDownloadedSuccess, localServer, &LocalServer::slotDownloadedSuccess);
    connect(checkerVersion, &CheckerVersion::signalDownloadedWrong, localServer, &LocalServer::slotDownloadedWrong);
    connect(checkerVersion, &CheckerVersion::signalDownloadProgress, localServer, &LocalServer::slotDownloadProgress);
    connect(checkerNetwork, &CheckerNetwork::signalStatusCheckNetwork, localServer,
            &LocalServer::slotStatusCheckNetwork);
    connect(checkerUID, &CheckerUID::signalStatusCheckUID, localServer, &LocalServer::slotStatusCheckUID);
}

AgentDNS::~AgentDNS()
{
    forwarders->quit();
    forwarders->wait();
}

// Every lookup of the machine passes the forwarders: they get a thread of their own, whose event loop watches
// their sockets only, and no other component's work (a file rewrite, an upload, an update) stands between a
// query and its reply. They talk to no other component, so nothing else crosses threads.
void AgentDNS::startForwarders()
{
    forwarders = new QThread(this);
    forwarders->setObjectName(QStringLiteral("forwarders"));
    // Made on their own thread, so that each socket and its notifier belong to it from the start; the wait
    // keeps their "CREATE" lines in the order of creation.
    QSemaphore made;
    const QMetaObject::Connection making = connect(
        forwarders, &QThread::started, forwarders,
        [this, &made] {
            dnsSnifferUDP = new DNSSnifferUDP;
            dnsSnifferTCP = new DNSSnifferTCP;
            made.release();
        },
        Qt::DirectConnection);
    forwarders->start();
    made.acquire();
    disconnect(making);
    for (QObject *forwarder : {static_cast<QObject *>(dnsSnifferUDP), static_cast<QObject *>(dnsSnifferTCP)}) {
        // Deleted on their own thread as it finishes, after the last of their events.
        connect(forwarders, &QThread::finished, forwarder, &QObject::deleteLater);
    }
}
