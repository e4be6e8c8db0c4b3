#include "agentdns.h"

#include "checkercertificate.h"
#include "checkernetwork.h"
#include "checkerversion.h"
#include "constants.h"
#include "dnssnifferudp.h"

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    checkerCertificate = new CheckerCertificate(strAddrForCrt, this);
    checkerNetwork = new CheckerNetwork(this);
    checkerVersion = new CheckerVersion(strVersion, this);
    dnsSnifferUDP = new DNSSnifferUDP(this);
}
