#include "downloader.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>

Downloader::Downloader(QObject *parent) : QObject(parent)
{
    connect(&manager, &QNetworkAccessManager::finished, this, &Downloader::slotFinished);
}

Downloader::~Downloader()
{
    abortTransfer();
}

QString Downloader::fileNameOf(const QUrl &url)
{
    // The last segment as sent, decoded only then: an encoded "/" must not split it into a path.
    const QString segment = url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    const QString name = QUrl::fromPercentEncoding(segment.toLatin1());
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return QString();
    return name;
}

bool Downloader::get(const QUrl &url, const QString &path)
{
    if (url.isEmpty())
        return false;
    targetPath = path;
    const QString name = fileNameOf(url);
    if (name.isEmpty())
        return false;
    abortTransfer(); // before opening: the running transfer may have the same file

    file = new QFile(path + QLatin1Char('/') + name);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        delete file;
        file = nullptr;
        return false;
    }
    writeFailed = false;

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(inactivityTimeoutMs);
    reply = manager.get(request);
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::signalUpdateDownloadProgress);
    return true;
}

QString Downloader::getTargetPath()
{
    return targetPath;
}

void Downloader::setInactivityTimeout(int milliseconds)
{
    inactivityTimeoutMs = milliseconds;
}

void Downloader::slotCancelDownload()
{
    abortTransfer();
}

void Downloader::slotReadyRead()
{
    if (!file || !reply || !reply->isOpen()) // a reply that timed out is closed already
        return;
    const QByteArray chunk = reply->readAll();
    if (file->write(chunk) != chunk.size())
        writeFailed = true; // a full disk: the transfer must not count as complete
}

void Downloader::slotFinished(QNetworkReply *finished)
{
    finished->deleteLater();
    if (finished != reply)
        return; // an aborted transfer, already cleaned up
    slotReadyRead();
    reply = nullptr;
    const bool ok = finished->error() == QNetworkReply::NoError && !writeFailed && file->flush();
    if (!ok) {
        file->remove();
    } else {
        file->close();
    }
    delete file;
    file = nullptr;
    if (ok)
        emit signalFinishedSuccess();
    else
        emit signalFinishedFailure();
}

void Downloader::abortTransfer()
{
    if (!reply)
        return;
    QNetworkReply *running = reply;
    reply = nullptr; // its finished() is ignored from here on
    running->disconnect(this);
    running->abort();
    if (file) {
        file->remove();
        delete file;
        file = nullptr;
    }
}
