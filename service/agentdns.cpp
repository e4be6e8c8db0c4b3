#include "agentdns.h"

#include "dnssniffertcp.h"
#include "dnssnifferudp.h"
#include "httpsniffer.h"

AgentDNS::AgentDNS(QObject *parent) : QObject(parent)
{
    dnsSnifferUDP = new DNSSnifferUDP(this);
    dnsSnifferTCP = new DNSSnifferTCP(this);
    httpSniffer = new HTTPSniffer(this);
}
