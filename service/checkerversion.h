#pragma once

#include "downloader.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkReply;
class WebClient;

Q_DECLARE_LOGGING_CATEGORY(checker_version)

namespace update {
// The offered version packed as major * 100000000 + minor * 10000 + patch, each part kept to its low 8 bits.
QString unpackVersion(qint64 packed);
// 0: not comparable or the installed version is newer; 1: the same; 2: a newer version is offered.
quint8 compareVersions(const QString &installed, const QString &offered);
// Whole per cent received, never above 100; whole MiB while the size is unknown (total -1).
QString progressText(qint64 bytesReceived, qint64 bytesTotal);
// One shell word that the shell takes literally, whatever the text holds.
QString shellQuote(const QString &text);
// "dpkg" for a name ending in ".deb", "rpm" for ".rpm" (case-sensitive), else empty.
QString packageTool(const QString &fileName);
// The install script: the desktop settings kept in `workDir` (root's alone, made for this installation) while
// the tool installs `workDir`/`packageName`, then put back root's and private; `workDir` goes afterwards. A
// step that fails is said on the script's standard error.
QString installScript(const QString &appName, const QString &tool, const QString &workDir, const QString &packageName);
} // namespace update

// Asks the web API for the current version, downloads and verifies the package on request and installs
// it with the distribution's package tool on the user's confirmation.
class CheckerVersion : public QObject
{
    Q_OBJECT

public:
    static constexpr int checkIntervalMs = 3600000;
    static constexpr int requestTimeoutMs = 30000;

    // Without a client of its own the checker makes one for strUrlAPI.
    explicit CheckerVersion(QString currentVersion, QObject *parent = nullptr, WebClient *web = nullptr);

    // For tests: a package transfer that receives nothing for this long fails (default 30 s).
    void setTransferTimeout(int milliseconds);

signals:
    void signalVersions(QString versions);
    void signalDownloadedSuccess();
    void signalDownloadedWrong();
    void signalDownloadProgress(QString percent);

public slots:
    void slotGetVersion();
    void slotUpdate();
    void slotCancelDownload();
    void slotCompleteUpdate();

private slots:
    void slotRequestFinished(QNetworkReply *pnr);
    void slotDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void slotDownloadFinished();
    void slotDownloadFailed();

private:
    void checkGetVersion();
    quint8 comparisonVersion(const QString &installed, const QString &offered);
    QByteArray fileCheckSum(const QString &path, QCryptographicHash::Algorithm algorithm);
    void createFileProcess(QString path, QString text);
    bool fileMove(QString from, QString to);
    void startDetachedScript(const QString &path);

    WebClient *web = nullptr; // before the downloader, which uses it
    Downloader downloader;
    QTimer timer;
    QString currentVersion;
    QString serverVersion;
    QUrl urlPackage;
    QByteArray checksum;
    bool packageVerified = false;
    // The file the running transfer writes (empty when none runs): the offer may change meanwhile.
    QString downloadedName;
};
