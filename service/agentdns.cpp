#include "agentdns.h"

#include "checkernetwork.h"
#include "dnssnifferudp.h"

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    checkerNetwork = new CheckerNetwork(this);
    dnsSnifferUDP = new DNSSnifferUDP(this);
}
