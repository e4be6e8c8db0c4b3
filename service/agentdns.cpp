#include "agentdns.h"

#include "checkerdns.h"
#include "constants.h"
#include "dnssnifferudp.h"
#include "localserver.h"

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    checkerDNS = new CheckerDNS(strAddrFileDNS, this);
    dnsSnifferUDP = new DNSSnifferUDP(this);
    localServer = new LocalServer(strLSocketName, this);

    connect(localServer, &LocalServer::signalLogout, checkerDNS, &CheckerDNS::slotLogout);
    connect(localServer, &LocalServer::signalLogin, checkerDNS, &CheckerDNS::slotLogin);
}
