#include "checkercertificate.h"

#include "atomicfile.h"
#include "constants.h"
#include "webclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslCertificateExtension>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(checker_certificate, "CHECKERCERTIFICATE")

namespace certificate {

QByteArray caCertificatePem(const QByteArray &content, QString *why)
{
    const auto refused = [why](const QString &reason) {
        if (why)
            *why = reason;
        return QByteArray();
    };
    if (content.size() > maxSize)
        return refused(QStringLiteral("larger than %1 bytes").arg(maxSize));
    static const QByteArray begin = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
    static const QByteArray end = QByteArrayLiteral("-----END CERTIFICATE-----");
    const QByteArray text = content.trimmed();
    QByteArray der = content;
    if (text.startsWith("-----")) {
        if (!text.startsWith(begin) || !text.endsWith(end) || text.count("-----") != 4)
            return refused(QStringLiteral("not exactly one certificate in PEM"));
        QByteArray base64;
        for (const char c : text.mid(begin.size(), text.size() - begin.size() - end.size())) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                continue;
            base64 += c;
        }
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return refused(QStringLiteral("not exactly one certificate in PEM"));
        der = *decoded;
    }
    const QSslCertificate parsed(der, QSsl::Der);
    if (parsed.isNull())
        return refused(QStringLiteral("not an X.509 certificate"));
    // The parser takes the first certificate and ignores what follows it.
    if (parsed.toDer() != der)
        return refused(QStringLiteral("more than one certificate, or bytes after it"));
    bool ca = false;
    for (const QSslCertificateExtension &extension : parsed.extensions()) {
        if (extension.oid() == QLatin1String("2.5.29.19"))
            ca = extension.value().toMap().value(QStringLiteral("ca")).toBool();
    }
    if (!ca)
        return refused(QStringLiteral("not a CA certificate (no basicConstraints CA:TRUE)"));
    return parsed.toPem();
}

} // namespace certificate

namespace {

QByteArray readAtMost(const QString &path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(size) : QByteArray();
}

} // namespace

CheckerCertificate::CheckerCertificate(QString dir, QObject *parent, WebClient *client)
    : CheckerCertificate(std::move(dir), strStateDir, retryIntervalMs, parent, client)
{
}

CheckerCertificate::CheckerCertificate(QString dir, QString state, int retryMs, QObject *parent, WebClient *client)
    : QObject(parent), certDir(std::move(dir)), stateDir(std::move(state)),
      web(client ? client : new WebClient(QUrl(strUrlAPI), this)), downloader(nullptr, web)
{
    installedPath = certDir + QLatin1Char('/') + certificate::installedName;
    watcher = new QFileSystemWatcher(this);
    downloader.setInactivityTimeout(transferTimeoutMs);
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &CheckerCertificate::slotChangedFile);
    connect(&downloader, &Downloader::signalFinishedSuccess, this, &CheckerCertificate::slotDownloadFinished);
    connect(&retryTimer, &QTimer::timeout, this, &CheckerCertificate::slotGetCrt);
    retryTimer.setInterval(retryMs);
    slotChangedFile(QString());
    qCDebug(checker_certificate) << "CREATE";
}

void CheckerCertificate::slotGetCrt()
{
    retryTimer.start();
    if (pending)
        return; // still within its time limit; its answer is as good as a new one
    pending =
        web->post(webapi::certificateBody(), {},
                  requestTimeoutMs > 0 ? requestTimeoutMs : qMin(transferTimeoutMs, retryTimer.interval() * 4 / 5));
    QNetworkReply *reply = pending;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { slotFinished(reply); });
}

void CheckerCertificate::setRequestTimeout(int milliseconds)
{
    requestTimeoutMs = milliseconds;
}

QString CheckerCertificate::stagingDir() const
{
    return stateDir + QStringLiteral("/certificate.download");
}

// Said once until a certificate is installed, not at every retry.
void CheckerCertificate::refuse(const QString &reason)
{
    if (refusalLogged)
        return;
    qCDebug(checker_certificate).noquote() << "NOT INSTALLED" << certUrl.toString(QUrl::FullyEncoded) << "-" << reason;
    refusalLogged = true;
}

void CheckerCertificate::slotFinished(QNetworkReply *pnr)
{
    pnr->deleteLater();
    if (pnr == pending)
        pending = nullptr;
    // The timer runs exactly while fetching: a reply that comes in once the file is installed and watched
    // was overtaken and must not replace (and so delete) the file just installed.
    if (!retryTimer.isActive())
        return;
    if (pnr->error() != QNetworkReply::NoError) {
        emit signalError(WebClient::errorText(pnr));
        return;
    }
    certUrl = QUrl(webapi::result(pnr->readAll()).toString());
    if (certUrl.isEmpty()) {
        emit signalError(QStringLiteral("NO DATA"));
        return;
    }
    // What the machine will trust: over plain HTTP the network would choose it.
    if (certUrl.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        refuse(QStringLiteral("not an HTTPS address"));
        return;
    }
    // Only root can reach the download: it stays there until it has been checked.
    if (!QDir().mkpath(stagingDir()) || chmod(QFile::encodeName(stagingDir()).constData(), 0700) != 0) {
        refuse(QStringLiteral("cannot write into ") + stagingDir());
        return;
    }
    if (downloader.get(certUrl, stagingDir()))
        stagedPath = stagingDir() + QLatin1Char('/') + Downloader::fileNameOf(certUrl);
    else
        refuse(QStringLiteral("no plain file name, or cannot write into ") + stagingDir());
}

void CheckerCertificate::slotDownloadFinished()
{
    const QByteArray downloaded = readAtMost(stagedPath, certificate::maxSize + 1);
    QFile::remove(stagedPath);
    QString why;
    const QByteArray pem = certificate::caCertificatePem(downloaded, &why);
    if (pem.isEmpty()) {
        refuse(why); // the timer's next fetch tries again
        return;
    }
    install(downloaded, pem);
}

void CheckerCertificate::install(const QByteArray &downloaded, const QByteArray &pem)
{
    QString error;
    if (!atomicfile::replace(installedPath, pem, {}, &error)) {
        refuse(error);
        return;
    }
    refusalLogged = false;
    removeEarlierCopies(downloaded);
    retryTimer.stop();
    // Removed again before it could be watched: like any other change, it is fetched anew.
    if (!watcher->files().contains(installedPath) && !watcher->addPath(installedPath))
        slotGetCrt();
}

// Earlier versions wrote the certificate under the address's own name, and their removal step noted it. Such
// a file goes once, with the links to it, if it is still the one they wrote: the certificate as served.
void CheckerCertificate::removeEarlierCopies(const QByteArray &downloaded)
{
    const QString notePath = stateDir + QLatin1Char('/') + certificate::noteName;
    const QByteArray note = installedPath.toUtf8() + '\n';
    const QByteArray noted = readAtMost(notePath, qint64(1024) * 1024);
    if (noted == note)
        return;
    for (const QByteArray &line : noted.split('\n')) {
        const QString path = QString::fromUtf8(line);
        const QFileInfo earlier(path);
        if (path.isEmpty() || path == installedPath || earlier.absolutePath() != QDir::cleanPath(certDir) ||
            earlier.isSymLink() || !earlier.isFile() || readAtMost(path, certificate::maxSize + 1) != downloaded)
            continue;
        const QDir dir(certDir);
        for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            const QByteArray link = QFile::encodeName(dir.filePath(name));
            char target[4096];
            const ssize_t length = readlink(link.constData(), target, sizeof target);
            if (length <= 0)
                continue;
            const QString written = QFile::decodeName(QByteArray(target, int(length)));
            if (written == earlier.fileName() || written == path)
                QFile::remove(dir.filePath(name));
        }
        if (QFile::remove(path))
            qCDebug(checker_certificate).noquote() << "REMOVED the copy installed before as" << path;
    }
    // From now on the note names only the file installed here, for the purge.
    QString error;
    if (!atomicfile::replace(notePath, note, {}, &error))
        qCDebug(checker_certificate).noquote() << "Could not note the installed certificate:" << error;
}

void CheckerCertificate::slotChangedFile(QString path)
{
    if (!path.isEmpty()) {
        watcher->removePath(path);
        QFile::remove(path);
    }
    slotGetCrt();
}
