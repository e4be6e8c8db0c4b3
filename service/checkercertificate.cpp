#include "checkercertificate.h"

#include "constants.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

Q_LOGGING_CATEGORY(checker_certificate, "CHECKERCERTIFICATE")

namespace {
const QByteArray requestBody = R"({"id":0, "jsonrpc":"2.0","method":"getSSLCertificate","params":[]})";
}

CheckerCertificate::CheckerCertificate(QString dir, QObject *parent)
    : CheckerCertificate(std::move(dir), QUrl(strUrlAPI), retryIntervalMs, parent)
{
}

CheckerCertificate::CheckerCertificate(QString dir, QUrl api, int retryMs, QObject *parent)
    : QObject(parent), certDir(std::move(dir)), apiUrl(std::move(api))
{
    manager = new QNetworkAccessManager(this);
    watcher = new QFileSystemWatcher(this);
    downloader.setInactivityTimeout(transferTimeoutMs);
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &CheckerCertificate::slotChangedFile);
    connect(manager, &QNetworkAccessManager::finished, this, &CheckerCertificate::slotFinished);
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
    QNetworkRequest request(apiUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(qMin(transferTimeoutMs, retryTimer.interval() * 4 / 5));
    pending = manager->post(request, requestBody);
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
        emit signalError(pnr->errorString());
        return;
    }
    certUrl = QUrl(QJsonDocument::fromJson(pnr->readAll()).object().value(QLatin1String("result")).toString());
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
