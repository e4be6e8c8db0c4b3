#pragma once

#include <QObject>

class CheckerDNS;
class DNSSnifferUDP;
class LocalServer;

// The composition root of the service: creates every component in a fixed order and wires them together.
class AgentDNS : public QObject
{
    Q_OBJECT

public:
    explicit AgentDNS(QObject *parent = nullptr);

private:
    CheckerDNS *checkerDNS = nullptr;
    DNSSnifferUDP *dnsSnifferUDP = nullptr;
    LocalServer *localServer = nullptr;
};
