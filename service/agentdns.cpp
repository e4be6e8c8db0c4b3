#include "agentdns.h"

#include "checkernetwork.h"
#include "checkerversion.h"
#include "constants.h"
#include "dnssnifferudp.h"

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    checkerNetwork = new CheckerNetwork(this);
    checkerVersion = new CheckerVersion(strVersion, this);
    dnsSnifferUDP = new DNSSnifferUDP(this);
}
