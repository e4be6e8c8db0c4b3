/*
 * Reduces two questions, whether a usable network interface exists and whether the cabinet's
 * address answers a request, to one status that is signalled only when it changes. Each timer tick
 * lists the interfaces: without a usable one the status becomes NoInternet at once, otherwise a
 * probe goes out and its end decides between Available and NoCabinet. The pending reply kept in
 * probe ties the ticks together, since it holds back a second request and marks the one whose end
 * counts.
 */
#include "checkernetwork.h"

#include "constants.h"
#include "webclient.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(checker_network, "CHECKERNETWORK")

using channel::Available;
using channel::NoCabinet;
using channel::NoInternet;
using channel::StatusNetwork;

namespace network {

bool usable(QNetworkInterface::InterfaceFlags flags)
{
    return flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) &&
           !flags.testFlag(QNetworkInterface::IsLoopBack);
}

bool anyUsable(const QList<QNetworkInterface::InterfaceFlags> &interfaces)
{
    // An empty list gives false, so a machine that reports no interfaces counts as having no
    // network.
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

CheckerNetwork::CheckerNetwork(QObject *parent, WebClient *client)
    : CheckerNetwork(QUrl(strHome), systemInterfaces, pollIntervalMs, parent, client)
{
}

CheckerNetwork::CheckerNetwork(const QUrl &cabinet, InterfaceLister interfaces, int pollMs, QObject *parent,
                               WebClient *client)
    : QObject(parent), cabinetUrl(cabinet), listInterfaces(std::move(interfaces))
{
    web = client ? client : new WebClient(QUrl(strUrlAPI), this);
    pollTimer = new QTimer(this);
    pollTimer->setInterval(pollMs);
    connect(pollTimer, &QTimer::timeout, this, &CheckerNetwork::slotCheckNetwork);
    // The first check comes one full interval after construction; until then the status stays at
    // its initial Available and nothing is signalled.
    pollTimer->start();
    qCDebug(checker_network) << "CREATE";
}

void CheckerNetwork::slotCheckNetwork()
{
    onlineStateChanged(network::anyUsable(listInterfaces()) ? Available : NoInternet);
}

void CheckerNetwork::slotFinished(QNetworkReply *reply)
{
    // Deferred, because the reply is still emitting the signal being handled here.
    reply->deleteLater();
    if (reply != probe)
        return;
    probe = nullptr;
    // Redirects are not followed and count as an answer; a time-out counts as an error.
    if (reply->error() == QNetworkReply::NoError)
        updateStatusNetwork(Available, QStringLiteral("the cabinet answers"));
    else if (reply->error() == QNetworkReply::OperationCanceledError) // only the time limit cancels a probe
        updateStatusNetwork(NoCabinet, QStringLiteral("no answer from %1 within %2 ms")
                                           .arg(cabinetUrl.toString(QUrl::RemoveUserInfo))
                                           .arg(reply->request().transferTimeout()));
    else
        updateStatusNetwork(NoCabinet, WebClient::errorText(reply));
}

void CheckerNetwork::onlineStateChanged(StatusNetwork state)
{
    if (state == Available)
        requestStateCabinet();
    else
        updateStatusNetwork(state, QStringLiteral("no network interface is up and running"));
}

void CheckerNetwork::updateStatusNetwork(StatusNetwork state, const QString &reason)
{
    // The status starts as Available, so a first successful probe emits nothing: a receiver has to
    // assume Available until told otherwise.
    if (state == status)
        return;
    status = state;
    qCDebug(checker_network).noquote() << QStringLiteral("STATUS %1:").arg(int(state)) << reason;
    emit signalStatusCheckNetwork(quint8(state));
}

void CheckerNetwork::requestStateCabinet()
{
    // A cabinet that accepts connections and never answers must not gain an open request every tick.
    if (probe)
        return;
    // The limit shrinks with the interval so that a probe ends before the next tick: 5000 ms gives
    // 4000, 1000 ms gives 800.
    probe =
        web->get(cabinetUrl, WebClient::Redirects::NotFollowed, qMin(probeTimeoutMs, pollTimer->interval() * 4 / 5));
    QNetworkReply *reply = probe;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { slotFinished(reply); });
}
