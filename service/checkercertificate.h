#pragma once

#include "downloader.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QFileSystemWatcher;
class QNetworkReply;
class WebClient;

Q_DECLARE_LOGGING_CATEGORY(checker_certificate)

// Keeps the block page's certificate in the certificate directory: fetched at start, fetched again every
// 10 s until a download completes, and put back whenever the file is changed or removed.
class CheckerCertificate : public QObject
{
    Q_OBJECT

public:
    static constexpr int retryIntervalMs = 10000;
    // Below the retry interval, so that a server that never answers holds at most one request.
    static constexpr int transferTimeoutMs = 8000;

    // Without a client of its own the checker makes one for strUrlAPI.
    explicit CheckerCertificate(QString dir, QObject *parent = nullptr, WebClient *web = nullptr);
    // For tests: another retry interval.
    CheckerCertificate(QString dir, int retryMs, QObject *parent = nullptr, WebClient *web = nullptr);

    // For tests: the time limit of the web API request (by default below the retry interval).
    void setRequestTimeout(int milliseconds);

signals:
    void signalError(QString error);

private slots:
    void slotGetCrt();
    void slotFinished(QNetworkReply *pnr);
    void slotDownloadFinished();
    void slotChangedFile(QString path);

private:
    QString certDir;
    WebClient *web = nullptr; // before the downloader, which uses it
    Downloader downloader;
    QUrl certUrl;
    QFileSystemWatcher *watcher = nullptr;
    QTimer retryTimer;
    int requestTimeoutMs = 0; // 0: the default
    QNetworkReply *pending = nullptr;
    QString installedPath; // where the latest download started writes
    bool refusalLogged = false;
};
