#include "checkeruid.h"

#include "constants.h"
#include "userdata.h"
#include "webapi.h"

#include <QEventLoop>
#include <QHostInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>

#include <limits>

Q_LOGGING_CATEGORY(checker_uid, "CHECKERUID")

namespace {

constexpr int checkIntervalMs = 600000;

const QString profileTemplate =
    QStringLiteral("{\"id\":0, \"jsonrpc\":\"2.0\",\"method\":\"getLimitedProfile\",\"params\":[\"%1\", \"%2\", "
                   "\"%3\", \"%4\", \"%5\"]}");
const QString nicTemplate =
    QStringLiteral("{\"id\":0, \"jsonrpc\":\"2.0\",\"method\":\"updateNic\",\"params\":[%1, \"%2\"]}");
const QString myipBody = QStringLiteral("{\"id\":0, \"jsonrpc\":\"2.0\",\"method\":\"myip\",\"params\":[]}");

QString profileBody(const QString &uid, const QString &host, const QString &version, const QString &os,
                    const QString &address)
{
    using webapi::jsonEscaped;
    return profileTemplate.arg(jsonEscaped(uid), jsonEscaped(host), jsonEscaped(version), jsonEscaped(os),
                               jsonEscaped(address));
}

QString nicBody(const QString &profileId, const QString &host)
{
    // The profile id goes in as a bare number: whatever the file holds, the body stays valid JSON.
    bool ok = false;
    const qint64 number = profileId.toLongLong(&ok);
    return nicTemplate.arg(QString::number(ok ? number : 0), webapi::jsonEscaped(host));
}

qint64 integerAt(const QJsonArray &result, int index, qint64 min, qint64 max)
{
    qint64 value = 0;
    return webapi::toInteger(result.at(index), min, max, &value) ? value : 0;
}

constexpr qint64 int32Min = std::numeric_limits<qint32>::min();
constexpr qint64 int32Max = std::numeric_limits<qint32>::max();
constexpr qint64 uint32Max = std::numeric_limits<quint32>::max();

} // namespace

CheckerUID::CheckerUID(QObject *parent)
    : QObject(parent), manager(new QNetworkAccessManager(this)), checkTimer(this),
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
    if (!webapi::splitCredentials(credentials).isValid()) {
        // Nothing to authenticate with: no request is made, and the run fails.
        qCDebug(checker_uid) << "CREDENTIALS ARE INCOMPLETE";
    } else {
        const QString storedUID = UserData::getUID();
        QByteArray reply;
        if (!call(profileBody(storedUID, QString(), QString(), QString(), QString()), true, "slotCheckUID()", &reply)) {
            registered = getUID();
        } else {
            const QJsonArray result = webapi::result(reply).toArray();
            const QString uid = result.at(0).toString();
            UserData::setProfileID(QString::number(integerAt(result, 2, int32Min, int32Max)));
            // Compared with the UID that was sent: a registration that ran meanwhile (nested) already stored
            // a newer one, and must not be followed by yet another.
            registered = (!uid.isEmpty() && uid == storedUID) || getUID();
        }
    }
    if (registered)
        updateIP();
    else
        checkTimer.stop();
    if (!periodic)
        emit signalStatusCheckUID(registered ? 1 : 0);
}

bool CheckerUID::getUID()
{
    const QString host = getHost();
    const QString address = getIP();
    QByteArray reply;
    if (!call(profileBody(QString(), host, strVersion, QStringLiteral("Debian Linux"), address), true, "getUID()",
              &reply))
        return false;
    const QJsonArray result = webapi::result(reply).toArray();
    const QString uid = result.at(0).toString();
    if (uid.isEmpty()) {
        qCDebug(checker_uid) << "UID IS EMPTY";
        return false;
    }
    UserData::setUID(uid);
    // A signed 32-bit value on the wire, kept as the same 32 bits unsigned.
    UserData::setToken(quint32(integerAt(result, 1, int32Min, uint32Max)));
    UserData::setProfileID(QString::number(integerAt(result, 2, int32Min, int32Max)));
    return true;
}

void CheckerUID::updateIP()
{
    checkTimer.start();
    const QString profileId = UserData::getProfileID();
    const QString host = getHost();
    QByteArray reply;
    call(nicBody(profileId, host), true, "updateIP()", &reply);
}

QString CheckerUID::getIP()
{
    QByteArray reply;
    if (!call(myipBody, false, "getIP()", &reply))
        return QStringLiteral("127.0.0.1");
    const QString address = webapi::result(reply).toString();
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

bool CheckerUID::call(const QString &body, bool withCredentials, const char *operation, QByteArray *reply)
{
    const webapi::Credentials account = withCredentials ? webapi::splitCredentials(credentials) : webapi::Credentials();
    QNetworkReply *answer = manager->post(webapi::request(strUrlAPI, account, transferTimeout), body.toUtf8());
    if (!answer->isFinished()) {
        QEventLoop loop;
        connect(answer, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    answer->deleteLater();
    if (answer->error() != QNetworkReply::NoError) {
        qCDebug(checker_uid).noquote() << "REPLY ERROR" << operation << webapi::errorText(answer);
        return false;
    }
    *reply = answer->readAll();
    return true;
}
