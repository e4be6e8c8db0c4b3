#pragma once

#include "controlchannel.h"

#include <QList>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QObject>
#include <QUrl>

#include <functional>

class QNetworkReply;
class QTimer;
class WebClient;

Q_DECLARE_LOGGING_CATEGORY(checker_network)

namespace network {
// An interface counts when it is up and running (it has a carrier) and is not the loopback.
bool usable(QNetworkInterface::InterfaceFlags flags);
bool anyUsable(const QList<QNetworkInterface::InterfaceFlags> &interfaces);
} // namespace network

// Polls every 5 s whether the machine has a usable interface and the cabinet answers; reports changes.
class CheckerNetwork : public QObject
{
    Q_OBJECT

public:
    using InterfaceLister = std::function<QList<QNetworkInterface::InterfaceFlags>()>;

    static constexpr int pollIntervalMs = 5000;
    // Below the poll interval, so that at most one probe is ever open.
    static constexpr int probeTimeoutMs = 4000;

    // Without a client of its own the checker makes one.
    explicit CheckerNetwork(QObject *parent = nullptr, WebClient *web = nullptr);
    // For tests: another probe address and interface list.
    CheckerNetwork(const QUrl &cabinet, InterfaceLister interfaces, int pollMs, QObject *parent = nullptr,
                   WebClient *web = nullptr);

signals:
    void signalStatusCheckNetwork(quint8 status);

private slots:
    void slotCheckNetwork();
    void slotFinished(QNetworkReply *reply);

private:
    void onlineStateChanged(channel::StatusNetwork state);
    // A change is logged with its reason, so that the log tells a name that no longer resolves from a
    // cabinet that does not answer.
    void updateStatusNetwork(channel::StatusNetwork state, const QString &reason = QString());
    void requestStateCabinet();

    channel::StatusNetwork status = channel::Available;
    WebClient *web = nullptr;
    QTimer *pollTimer = nullptr;
    QUrl cabinetUrl;
    InterfaceLister listInterfaces;
    QNetworkReply *probe = nullptr;
};
