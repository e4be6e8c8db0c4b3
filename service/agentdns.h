#pragma once

#include <QObject>

class CheckerAutostart;
class CheckerCertificate;
class CheckerDNS;
class CheckerNetworkManager;
class CheckerResolved;
class CheckerNetwork;
class CheckerUID;
class CheckerVersion;
class DNSSnifferUDP;
class DNSSnifferTCP;
class LocalServer;
class HTTPSniffer;
class QThread;
class WebClient;

// The composition root of the service: creates every component in a fixed order and wires them together.
class AgentDNS : public QObject
{
    Q_OBJECT

public:
    explicit AgentDNS(QObject *parent = nullptr);
    ~AgentDNS() override;

private:
    void startForwarders();

    CheckerAutostart *checkerAutostart = nullptr;
    CheckerCertificate *checkerCertificate = nullptr;
    CheckerDNS *checkerDNS = nullptr;
    // Beside the resolver configuration file, the daemons that would answer lookups their own way.
    CheckerResolved *checkerResolved = nullptr;
    CheckerNetworkManager *checkerNetworkManager = nullptr;
    CheckerNetwork *checkerNetwork = nullptr;
    CheckerUID *checkerUID = nullptr;
    CheckerVersion *checkerVersion = nullptr;
    DNSSnifferUDP *dnsSnifferUDP = nullptr;
    DNSSnifferTCP *dnsSnifferTCP = nullptr;
    LocalServer *localServer = nullptr;
    HTTPSniffer *httpSniffer = nullptr;
    QThread *forwarders = nullptr; // where the two DNS sniffers live
    // Carries every request of every component.
    WebClient *webClient = nullptr;
};
