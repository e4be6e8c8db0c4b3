#include "agentdns.h"

#include "checkeruid.h"
#include "dnssnifferudp.h"

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    checkerUID = new CheckerUID(this);
    dnsSnifferUDP = new DNSSnifferUDP(this);
}
