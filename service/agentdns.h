#pragma once

#include <QObject>

class CheckerUID;
class DNSSnifferUDP;

// The composition root of the service: creates every component in a fixed order and wires them together.
class AgentDNS : public QObject
{
    Q_OBJECT

public:
    explicit AgentDNS(QObject *parent = nullptr);

private:
    CheckerUID *checkerUID = nullptr;
    DNSSnifferUDP *dnsSnifferUDP = nullptr;
};
