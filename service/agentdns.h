#pragma once

#include <QObject>

class DNSSnifferTCP;
class DNSSnifferUDP;
class HTTPSniffer;

// The composition root of the service: creates every component in a fixed order and wires them together.
class AgentDNS : public QObject
{
    Q_OBJECT

public:
    explicit AgentDNS(QObject *parent = nullptr);

private:
    DNSSnifferUDP *dnsSnifferUDP = nullptr;
    DNSSnifferTCP *dnsSnifferTCP = nullptr;
    HTTPSniffer *httpSniffer = nullptr;
};
