#pragma once

#include "downloader.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QFileSystemWatcher;
class QNetworkReply;
class WebClient;

Q_DECLARE_LOGGING_CATEGORY(checker_certificate)

namespace certificate {

// The installed file's name in the certificate directory, the service's own whatever the address is called:
// a ".pem" name, so that a rehash of the directory (update-ca-certificates) links it by its subject's hash.
inline const QString installedName = QStringLiteral("dnsagent-block-page.pem");
// The note, in the state directory, of the files the service installed there (one path a line); the
// package's purge removes them with their links.
inline const QString noteName = QStringLiteral("certificates");
constexpr int maxSize = 64 * 1024;

// `content` as PEM when it is exactly one X.509 certificate (PEM or DER, nothing before or after it) that is
// a CA certificate (basicConstraints CA:TRUE); otherwise empty, with the reason in *why.
QByteArray caCertificatePem(const QByteArray &content, QString *why = nullptr);

} // namespace certificate

// Keeps the block page's certificate in the certificate directory: fetched at start (over HTTPS only), fetched
// again every 10 s until one is installed, and put back whenever the file is changed or removed. Downloads
// land in the state directory; only a CA certificate goes on into the certificate directory.
class CheckerCertificate : public QObject
{
    Q_OBJECT

public:
    static constexpr int retryIntervalMs = 10000;
    // Below the retry interval, so that a server that never answers holds at most one request.
    static constexpr int transferTimeoutMs = 8000;

    // Without a client of its own the checker makes one for strUrlAPI.
    explicit CheckerCertificate(QString dir, QObject *parent = nullptr, WebClient *web = nullptr);
    // For tests: another state directory (strStateDir) and retry interval.
    CheckerCertificate(QString dir, QString stateDir, int retryMs, QObject *parent = nullptr, WebClient *web = nullptr);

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
    void refuse(const QString &reason);
    void install(const QByteArray &downloaded, const QByteArray &pem);
    void removeEarlierCopies(const QByteArray &downloaded);
    QString stagingDir() const;

    QString certDir;
    QString stateDir;
    WebClient *web = nullptr; // before the downloader, which uses it
    Downloader downloader;
    QUrl certUrl;
    QFileSystemWatcher *watcher = nullptr;
    QTimer retryTimer;
    int requestTimeoutMs = 0; // 0: the default
    QNetworkReply *pending = nullptr;
    QString installedPath;
    QString stagedPath; // where the latest download started writes
    bool refusalLogged = false;
};
