#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QFile;
class QNetworkReply;
class WebClient;

// Fetches one file over HTTP(S) straight into a directory, following redirects. A failed or cancelled
// transfer leaves no partial file behind.
class Downloader : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultInactivityTimeoutMs = 30000;

    // Without a client of its own the downloader makes one.
    explicit Downloader(QObject *parent = nullptr, WebClient *web = nullptr);
    ~Downloader() override;

    // Starts a transfer into `path` + "/" + the address's file name. A transfer still running is aborted
    // first (its partial file removed, nothing reported). False when nothing was started: an empty address,
    // one that is not http or https, a file name that is not a plain name, or a target that cannot be
    // opened (also a symbolic link in its place, which is never followed).
    bool get(const QUrl &url, const QString &path);
    QString getTargetPath();

    // A transfer that receives nothing for this long fails (the whole transfer may take longer).
    void setInactivityTimeout(int milliseconds);

    // The plain file name an address yields, or empty text when it yields none that is safe to create
    // inside the target directory (empty, ".", "..", or containing a separator or NUL after decoding).
    static QString fileNameOf(const QUrl &url);

signals:
    void signalUpdateDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void signalFinishedSuccess();
    // The transfer failed (network, TLS, HTTP status, a stall); not emitted for a cancellation.
    void signalFinishedFailure();

public slots:
    void slotCancelDownload();

private slots:
    void slotReadyRead();
    void slotFinished(QNetworkReply *reply);

private:
    void abortTransfer();
    void closeFile(bool removeIt);

    QPointer<QNetworkReply> reply; // the client's manager may go first
    QFile *file = nullptr;
    WebClient *web = nullptr;
    QString targetPath;
    QString filePath; // the open file's path (a file opened from a descriptor has no name of its own)
    int inactivityTimeoutMs = defaultInactivityTimeoutMs;
    bool writeFailed = false;
};
