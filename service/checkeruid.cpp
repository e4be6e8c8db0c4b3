#include "checkeruid.h"

#include "constants.h"
#include "controlchannel.h"
#include "userdata.h"
#include "webclient.h"

#include <QEventLoop>
#include <QHostInfo>
#include <QNetworkReply>
#include <QTcpSocket>

Q_LOGGING_CATEGORY(checker_uid, "CHECKERUID")

namespace {
constexpr int checkIntervalMs = 600000;
} // namespace

CheckerUID::CheckerUID(QObject *parent, WebClient *client)
    : QObject(parent), web(client ? client : new WebClient(QUrl(strUrlAPI), this)), checkTimer(this),
      probeAddress(QStringLiteral("8.8.8.8")), transferTimeout(webapi::transferTimeoutMs)
{
    checkTimer.setInterval(checkIntervalMs);
    connect(&checkTimer, &QTimer::timeout, this, QOverload<>::of(&CheckerUID::slotCheckUID));
    qCDebug(checker_uid) << "CREATE";
}

void CheckerUID::setProbeAddress(const QHostAddress &address, quint16 port)
{
    probeAddress = address;
    probePort = port;
}

void CheckerUID::setTransferTimeout(int milliseconds)
{
    transferTimeout = milliseconds;
}

void CheckerUID::slotCheckUID(QByteArray userdata)
{
    QByteArray decoded = QByteArray::fromBase64(userdata);
    const int zero = decoded.indexOf('\0');
    if (zero >= 0)
        decoded.truncate(zero);
    credentials = QString::fromUtf8(decoded);
    slotCheckUID();
}

void CheckerUID::slotCheckUID()
{
    const bool periodic = sender() == &checkTimer;
    bool registered = false;
    unchecked = false;
    if (!webapi::splitCredentials(credentials).isValid()) {
        // Nothing to authenticate with: no request is made, and the run fails.
        qCDebug(checker_uid) << "CREDENTIALS ARE INCOMPLETE";
    } else {
        const QString storedUID = UserData::getUID();
        QByteArray reply;
        if (!call(webapi::profileBody(storedUID, QString(), QString(), QString(), QString()), true, "slotCheckUID()",
                  &reply)) {
            registered = getUID();
        } else {
            const webapi::Profile profile = webapi::profileOf(reply);
            UserData::setProfileID(QString::number(profile.profileId));
            // Compared with the UID that was sent: a registration that ran meanwhile (nested) already stored
            // a newer one, and must not be followed by yet another.
            registered = (!profile.uid.isEmpty() && profile.uid == storedUID) || getUID();
        }
    }
    if (registered)
        updateIP();
    else
        checkTimer.stop();
    if (!periodic)
        emit signalStatusCheckUID(registered  ? channel::DeviceRegistered
                                  : unchecked ? channel::DeviceUnchecked
                                              : channel::DeviceRefused);
}

bool CheckerUID::getUID()
{
    const QString host = getHost();
    const QString address = getIP();
    QByteArray reply;
    if (!call(webapi::profileBody(QString(), host, strVersion, QStringLiteral("Debian Linux"), address), true,
              "getUID()", &reply))
        return false;
    const webapi::Profile profile = webapi::profileOf(reply);
    if (profile.uid.isEmpty()) {
        qCDebug(checker_uid) << "UID IS EMPTY";
        return false;
    }
    // The UID goes into settings.conf and with every log line: a broken or hostile server must not put
    // megabytes or line breaks there. The stored identity stays as it was.
    if (!webapi::isValidUid(profile.uid)) {
        qCDebug(checker_uid).noquote() << "UID IS NOT VALID:" << webapi::describe(profile.uid);
        return false;
    }
    // Each setter logs its own failure; all three are tried. A device whose identity is not on disk is not
    // registered here: the next check registers it anew.
    bool stored = UserData::setUID(profile.uid);
    stored = UserData::setToken(profile.token) && stored;
    stored = UserData::setProfileID(QString::number(profile.profileId)) && stored;
    if (!stored)
        unchecked = true;
    return stored;
}

void CheckerUID::updateIP()
{
    checkTimer.start();
    const QString profileId = UserData::getProfileID();
    const QString host = getHost();
    QByteArray reply;
    call(webapi::nicBody(profileId, host), true, "updateIP()", &reply);
}

QString CheckerUID::getIP()
{
    QByteArray reply;
    if (!call(webapi::myipBody(), false, "getIP()", &reply))
        return QStringLiteral("127.0.0.1");
    QString address = webapi::result(reply).toString();
    if (address.isEmpty())
        qCDebug(checker_uid) << "IP IS EMPTY";
    return address;
}

// Both waits run local event loops, so that the DNS forwarders keep serving meanwhile: once the resolver
// configuration points at the service, the reverse lookup itself goes through them.
QString CheckerUID::getHost()
{
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);

    QTcpSocket socket;
    connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    socket.connectToHost(probeAddress, probePort);
    if (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        limit.start(transferTimeout);
        loop.exec();
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        qCDebug(checker_uid).noquote() << "could not determine local IPv4 address:" << socket.errorString();
        return QStringLiteral("localhost");
    }
    const QString address = socket.localAddress().toString();
    socket.abort();

    // The context object goes with this function, so that a lookup that outlives the wait delivers nowhere.
    QObject context;
    QString host = address;
    bool done = false;
    const int lookup = QHostInfo::lookupHost(address, &context, [&](const QHostInfo &info) {
        if (info.error() == QHostInfo::NoError && !info.hostName().isEmpty())
            host = info.hostName();
        done = true;
        loop.quit();
    });
    if (!done) {
        limit.start(transferTimeout);
        loop.exec();
    }
    if (!done)
        QHostInfo::abortHostLookup(lookup);
    return host;
}

bool CheckerUID::call(const QByteArray &body, bool withCredentials, const char *operation, QByteArray *reply)
{
    const webapi::Credentials account = withCredentials ? webapi::splitCredentials(credentials) : webapi::Credentials();
    QNetworkReply *answer = web->post(body, account, transferTimeout);
    WebClient::waitForFinished(answer);
    answer->deleteLater();
    // Nothing is read from a reply that was aborted (its time limit): it is closed.
    const QByteArray received = answer->isOpen() ? answer->readAll() : QByteArray();
    // The last call with the credentials decides whether the run learnt anything of the account.
    if (withCredentials) {
        const int status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        unchecked = webapi::answerOf(answer->error(), status, received) == webapi::Answer::Unavailable;
    }
    if (answer->error() != QNetworkReply::NoError) {
        qCDebug(checker_uid).noquote() << "REPLY ERROR" << operation << WebClient::errorText(answer);
        return false;
    }
    *reply = received;
    return true;
}
