#include "checkercertificate.h"

#include "constants.h"
#include "webclient.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(checker_certificate, "CHECKERCERTIFICATE")

CheckerCertificate::CheckerCertificate(QString dir, QObject *parent, WebClient *client)
    : CheckerCertificate(std::move(dir), retryIntervalMs, parent, client)
{
}

CheckerCertificate::CheckerCertificate(QString dir, int retryMs, QObject *parent, WebClient *client)
    : QObject(parent), certDir(std::move(dir)), web(client ? client : new WebClient(QUrl(strUrlAPI), this)),
      downloader(nullptr, web)
{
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
    if (downloader.get(certUrl, certDir)) {
        installedPath = certDir + QLatin1Char('/') + Downloader::fileNameOf(certUrl);
        refusalLogged = false;
    } else if (!refusalLogged) {
        // Said once, not at every retry: an address without a plain file name, or a directory not writable.
        qCDebug(checker_certificate).noquote()
            << "CANNOT INSTALL" << certUrl.toString(QUrl::FullyEncoded) << "INTO" << certDir;
        refusalLogged = true;
    }
}

void CheckerCertificate::slotDownloadFinished()
{
    retryTimer.stop();
    // Removed again before it could be watched: like any other change, it is fetched anew.
    if (!watcher->files().contains(installedPath) && !watcher->addPath(installedPath))
        slotGetCrt();
}

void CheckerCertificate::slotChangedFile(QString path)
{
    if (!path.isEmpty()) {
        watcher->removePath(path);
        QFile::remove(path);
    }
    slotGetCrt();
}
