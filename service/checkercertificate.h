#pragma once

#include "downloader.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QFileSystemWatcher;
class QNetworkAccessManager;
class QNetworkReply;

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

    explicit CheckerCertificate(QString dir, QObject *parent = nullptr);
    // For tests: another web API address and retry interval.
    CheckerCertificate(QString dir, QUrl api, int retryMs, QObject *parent = nullptr);

signals:
    void signalError(QString error);

private slots:
    void slotGetCrt();
    void slotFinished(QNetworkReply *pnr);
    void slotDownloadFinished();
    void slotChangedFile(QString path);

private:
    QString certDir;
    Downloader downloader;
    QNetworkAccessManager *manager = nullptr;
    QUrl certUrl;
    QFileSystemWatcher *watcher = nullptr;
    QTimer retryTimer;
    QUrl apiUrl;
    QNetworkReply *pending = nullptr;
    QString installedPath; // where the latest download started writes
    bool refusalLogged = false;
};
