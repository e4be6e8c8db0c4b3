#pragma once

#include <QObject>

class CheckerCertificate;
class CheckerNetwork;
class CheckerVersion;
class DNSSnifferUDP;

// The composition root of the service: creates every component in a fixed order and wires them together.
class AgentDNS : public QObject
{
    Q_OBJECT

public:
    explicit AgentDNS(QObject *parent = nullptr);

private:
    CheckerCertificate *checkerCertificate = nullptr;
    CheckerNetwork *checkerNetwork = nullptr;
    CheckerVersion *checkerVersion = nullptr;
    DNSSnifferUDP *dnsSnifferUDP = nullptr;
};
