#include "downloader.h"

#include "webclient.h"

#include <QFile>
#include <QNetworkReply>

#include <fcntl.h>
#include <unistd.h>

Downloader::Downloader(QObject *parent, WebClient *client)
    : QObject(parent), web(client ? client : new WebClient(QUrl(), this))
{
}

Downloader::~Downloader()
{
    abortTransfer();
}

QString Downloader::fileNameOf(const QUrl &url)
{
    // The last segment as sent, decoded only then: an encoded "/" must not split it into a path.
    const QString segment = url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    QString name = QUrl::fromPercentEncoding(segment.toLatin1());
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
    // Only the web: the network layer would also read local files ("file:", "qrc:") into the directory.
    const QString scheme = url.scheme().toLower();
    if (name.isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    abortTransfer(); // before opening: the running transfer may have the same file

    // A symbolic link in the target's place (the certificate directory is full of them) is not followed:
    // the file written is always the one inside the directory.
    const QString target = path + QLatin1Char('/') + name;
    const int fd =
        ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    file = new QFile;
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        delete file;
        file = nullptr;
        return false;
    }
    filePath = target;
    writeFailed = false;

    QNetworkReply *started = web->get(url, WebClient::Redirects::Followed, inactivityTimeoutMs);
    reply = started;
    connect(started, &QNetworkReply::readyRead, this, &Downloader::slotReadyRead);
    connect(started, &QNetworkReply::downloadProgress, this, &Downloader::signalUpdateDownloadProgress);
    connect(started, &QNetworkReply::finished, this, [this, started] { slotFinished(started); });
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
    reply.clear();
    // A redirect the network layer could not follow (one without a target) ends without an error, but its
    // body is not the file.
    const QVariant status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool answered = !status.isValid() || (status.toInt() >= 200 && status.toInt() < 300);
    const bool ok = finished->error() == QNetworkReply::NoError && answered && !writeFailed && file->flush();
    closeFile(!ok);
    if (ok)
        emit signalFinishedSuccess();
    else
        emit signalFinishedFailure();
}

void Downloader::abortTransfer()
{
    if (QNetworkReply *running = reply) {
        reply.clear(); // its finished() is ignored from here on
        running->disconnect(this);
        running->abort();
        running->deleteLater(); // also when the aborted reply does not come back through finished()
    }
    closeFile(true); // open exactly while a transfer runs, also one whose reply went with the manager
}

void Downloader::closeFile(bool removeIt)
{
    if (!file)
        return;
    file->close();
    delete file;
    file = nullptr;
    if (removeIt)
        QFile::remove(filePath);
}
