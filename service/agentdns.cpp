#include "agentdns.h"

#include "dnssnifferudp.h"

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    dnsSnifferUDP = new DNSSnifferUDP(this);
}
