#include "checkernetwork.h"

#include "constants.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(checker_network, "CHECKERNETWORK")

namespace network {

bool usable(QNetworkInterface::InterfaceFlags flags)
{
    return flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) &&
           !flags.testFlag(QNetworkInterface::IsLoopBack);
}

bool anyUsable(const QList<QNetworkInterface::InterfaceFlags> &interfaces)
{
    return std::any_of(interfaces.begin(), interfaces.end(), usable);
}

} // namespace network

namespace {
QList<QNetworkInterface::InterfaceFlags> systemInterfaces()
{
    QList<QNetworkInterface::InterfaceFlags> flags;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
        flags.append(interface.flags());
    return flags;
}
} // namespace

CheckerNetwork::CheckerNetwork(QObject *parent)
    : CheckerNetwork(QUrl(strHome), systemInterfaces, pollIntervalMs, parent)
{
}

CheckerNetwork::CheckerNetwork(const QUrl &cabinet, InterfaceLister interfaces, int pollMs, QObject *parent)
    : QObject(parent), cabinetUrl(cabinet), listInterfaces(std::move(interfaces))
{
    manager = new QNetworkAccessManager(this);
    pollTimer = new QTimer(this);
    pollTimer->setInterval(pollMs);
    connect(pollTimer, &QTimer::timeout, this, &CheckerNetwork::slotCheckNetwork);
    connect(manager, &QNetworkAccessManager::finished, this, &CheckerNetwork::slotFinished);
    pollTimer->start();
    qCDebug(checker_network) << "CREATE";
}

void CheckerNetwork::slotCheckNetwork()
{
    onlineStateChanged(network::anyUsable(listInterfaces()) ? Available : NoInternet);
}

void CheckerNetwork::slotFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != probe)
        return;
    probe = nullptr;
    // Redirects are not followed and count as an answer; a time-out counts as an error.
    updateStatusNetwork(reply->error() == QNetworkReply::NoError ? Available : NoCabinet);
}

void CheckerNetwork::onlineStateChanged(StatusNetwork state)
{
    if (state == Available)
        requestStateCabinet();
    else
        updateStatusNetwork(state);
}

void CheckerNetwork::updateStatusNetwork(StatusNetwork state)
{
    if (state == status)
        return;
    status = state;
    emit signalStatusCheckNetwork(quint8(state));
}

void CheckerNetwork::requestStateCabinet()
{
    // A cabinet that accepts connections and never answers must not gain an open request every tick.
    if (probe)
        return;
    QNetworkRequest request(cabinetUrl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(qMin(probeTimeoutMs, pollTimer->interval() * 4 / 5));
    probe = manager->get(request);
}
