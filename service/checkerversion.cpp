#include "checkerversion.h"

#include "constants.h"
#include "controlchannel.h"
#include "logline.h"
#include "webclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

Q_LOGGING_CATEGORY(checker_version, "CHECKERVERSION")

namespace update {

QString unpackVersion(qint64 packed)
{
    const quint64 n = quint64(packed);
    const quint8 major = quint8(n / 100000000u);
    const quint8 minor = quint8((n / 10000u) % 10000u);
    const quint8 patch = quint8(n % 10000u);
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

quint8 compareVersions(const QString &installed, const QString &offered)
{
    const QStringList mine = installed.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const QStringList theirs = offered.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (mine.size() != 3 || theirs.size() != 3)
        return 0;
    for (int i = 0; i < 3; ++i) {
        const uint a = mine.at(i).toUInt(nullptr, 10);
        const uint b = theirs.at(i).toUInt(nullptr, 10);
        if (a < b)
            return 2;
        if (a > b)
            return 0;
    }
    return 1;
}

QString progressText(qint64 bytesReceived, qint64 bytesTotal)
{
    qint64 value = 0;
    if (bytesTotal < 0)
        value = bytesReceived / 1048576;
    else if (bytesTotal > 0)
        // In 128 bits: a count above a hundredth of the 64-bit range would overflow the product.
        value = qint64(qMin<__int128>(100, __int128(qMax<qint64>(0, bytesReceived)) * 100 / bytesTotal));
    return QString::number(quint16(value));
}

QString shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString packageTool(const QString &fileName)
{
    if (fileName.endsWith(QLatin1String(".deb")))
        return QStringLiteral("dpkg");
    if (fileName.endsWith(QLatin1String(".rpm")))
        return QStringLiteral("rpm");
    return QString();
}

QString installScript(const QString &appName, const QString &tool, const QString &workDir, const QString &packageName)
{
    // "rpm -i" refuses a package whose older version is installed, which an update always meets: rpm upgrades.
    const QString option = tool == QLatin1String("rpm") ? QStringLiteral(" -U ") : QStringLiteral(" -i ");
    const QString settings = QStringLiteral("/opt/") + appName + QStringLiteral("gui/bin/settings.conf");
    const QString kept = shellQuote(workDir + QStringLiteral("/settings.conf"));
    return QStringList{
        QStringLiteral("#!/bin/bash"),
        QStringLiteral("failed() { echo \"$(date '+%Y-%m-%d %H:%M:%S') update: $*\" >&2; }"),
        QStringLiteral("if [ -e ") + settings + QStringLiteral(" ]; then mv -f  ") + settings + QLatin1Char(' ') +
            shellQuote(workDir + QLatin1Char('/')) +
            QStringLiteral(" || failed \"keeping the desktop settings aside failed\"; fi"),
        tool + option + shellQuote(workDir + QLatin1Char('/') + packageName) + QStringLiteral(" || failed \"") + tool +
            option + QStringLiteral("ended with status $?\""),
        QStringLiteral("if [ -e ") + kept + QStringLiteral(" ]; then { mv -f ") + kept + QLatin1Char(' ') + settings +
            QStringLiteral(" && chown root:root ") + settings + QStringLiteral(" && chmod 0600 ") + settings +
            QStringLiteral("; } || failed \"putting back the desktop settings failed\"; fi"),
        QStringLiteral("rm -rf ") + shellQuote(workDir) + QStringLiteral(" || failed \"removing ") + workDir +
            QStringLiteral(" failed\""),
        QStringLiteral("exit 0"),
    }
        .join(QStringLiteral("\n\n"));
}

} // namespace update

namespace {
QString serviceDir()
{
    return QCoreApplication::applicationDirPath();
}
} // namespace

CheckerVersion::CheckerVersion(QString installedVersion, QObject *parent, WebClient *client)
    : QObject(parent), web(client ? client : new WebClient(QUrl(strUrlAPI), this)), downloader(nullptr, web),
      currentVersion(std::move(installedVersion))
{
    timer.setInterval(checkIntervalMs);
    connect(&timer, &QTimer::timeout, this, &CheckerVersion::slotGetVersion);
    connect(&downloader, &Downloader::signalUpdateDownloadProgress, this, &CheckerVersion::slotDownloadProgress);
    connect(&downloader, &Downloader::signalFinishedSuccess, this, &CheckerVersion::slotDownloadFinished);
    connect(&downloader, &Downloader::signalFinishedFailure, this, &CheckerVersion::slotDownloadFailed);
    qCDebug(checker_version) << "CREATE";
}

void CheckerVersion::setTransferTimeout(int milliseconds)
{
    downloader.setInactivityTimeout(milliseconds);
}

void CheckerVersion::slotGetVersion()
{
    timer.start();
    QNetworkReply *reply = web->post(webapi::linuxSupportingBody(), {}, requestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { slotRequestFinished(reply); });
}

void CheckerVersion::slotRequestFinished(QNetworkReply *pnr)
{
    pnr->deleteLater();
    if (pnr->error() != QNetworkReply::NoError) {
        qCDebug(checker_version).noquote() << WebClient::errorText(pnr);
        return;
    }
    const webapi::Offer offer = webapi::offerOf(pnr->readAll());
    urlPackage = offer.url;
    checksum = offer.checksum;
    serverVersion = update::unpackVersion(offer.current);
    if (!serverVersion.isEmpty() && !urlPackage.isEmpty() && !checksum.isEmpty())
        checkGetVersion();
    else
        qCDebug(checker_version) << "NO DATA";
}

void CheckerVersion::checkGetVersion()
{
    const quint8 result = comparisonVersion(currentVersion, serverVersion);
    if (result == 0) {
        qCDebug(checker_version) << "ERROR VERSION";
        return;
    }
    emit signalVersions(currentVersion + channel::separator + serverVersion + channel::separator +
                        QString::number(result - 1));
}

quint8 CheckerVersion::comparisonVersion(const QString &installed, const QString &offered)
{
    return update::compareVersions(installed, offered);
}

void CheckerVersion::slotUpdate()
{
    packageVerified = false;
    if (downloader.get(urlPackage, serviceDir())) {
        downloadedName = Downloader::fileNameOf(urlPackage);
        return;
    }
    // No offer to fetch, or no file to fetch it into: the update screen must not wait for a transfer that
    // never began. A transfer of an earlier request is dropped too, so that this request gets one answer.
    downloader.slotCancelDownload();
    downloadedName.clear();
    qCDebug(checker_version) << "Download not started";
    emit signalDownloadedWrong();
}

void CheckerVersion::slotDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    emit signalDownloadProgress(update::progressText(bytesReceived, bytesTotal));
}

void CheckerVersion::slotCancelDownload()
{
    packageVerified = false;
    downloader.slotCancelDownload();
    downloadedName.clear();
}

void CheckerVersion::slotDownloadFinished()
{
    const QString name = Downloader::fileNameOf(urlPackage);
    const QString path = downloader.getTargetPath() + QLatin1Char('/') + name;
    // A new offer that came during the download names another file: the one fetched was never checked
    // against anything and must not stay behind.
    if (!downloadedName.isEmpty() && downloadedName != name)
        QFile::remove(downloader.getTargetPath() + QLatin1Char('/') + downloadedName);
    downloadedName.clear();
    // A reply without a digest may have come during the download: an unreadable file (empty digest) must
    // not match an empty one.
    const QByteArray digest = name.isEmpty() ? QByteArray() : fileCheckSum(path, QCryptographicHash::Md5);
    if (!digest.isEmpty() && digest == checksum) {
        packageVerified = true;
        emit signalDownloadedSuccess();
        return;
    }
    if (!name.isEmpty())
        QFile::remove(path);
    packageVerified = false;
    emit signalDownloadedWrong();
}

void CheckerVersion::slotDownloadFailed()
{
    // Without this the update screen would wait on a progress bar that never moves again.
    downloadedName.clear();
    packageVerified = false;
    qCDebug(checker_version) << "Download failed";
    emit signalDownloadedWrong();
}

QByteArray CheckerVersion::fileCheckSum(const QString &path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(algorithm);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

void CheckerVersion::slotCompleteUpdate()
{
    if (!packageVerified)
        return;
    packageVerified = false;
    const QString name = Downloader::fileNameOf(urlPackage);
    const QString tool = update::packageTool(name);
    if (tool.isEmpty())
        return;
    // A directory of its own for every installation, which only root can reach: the package and the desktop
    // settings wait there, at names no one else can take first or put something under.
    if (!QDir().mkpath(strStateDir)) {
        qCDebug(checker_version).noquote() << "Could not install the update: no directory" << strStateDir;
        return;
    }
    QTemporaryDir work(strStateDir + QStringLiteral("/install.XXXXXX"));
    if (!work.isValid()) {
        qCDebug(checker_version).noquote() << "Could not install the update:" << work.errorString();
        return;
    }
    const QString packagePath = work.path() + QLatin1Char('/') + name;
    if (!fileMove(serviceDir() + QLatin1Char('/') + name, packagePath)) {
        qCDebug(checker_version).noquote()
            << "Could not install the update: the package could not be moved to" << work.path();
        return; // the directory goes with `work`
    }
    work.setAutoRemove(false); // the script removes it once the package is installed
    const QString script = update::installScript(qAppName(), tool, work.path(), name);
    const QString scriptPath = serviceDir() + QStringLiteral("/script.sh");
    createFileProcess(scriptPath, script);
    startDetachedScript(scriptPath);
}

void CheckerVersion::createFileProcess(QString path, QString text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream stream(&file);
        stream << text << '\n';
        stream.flush();
    } else {
        qWarning() << "Could not open file";
    }
    file.setPermissions(QFile::ExeOwner);
    file.close();
}

bool CheckerVersion::fileMove(QString from, QString to)
{
    return QFile::rename(from, to);
}

void CheckerVersion::startDetachedScript(const QString &path)
{
    // The package may stop or restart this service; under systemd everything in the service's control
    // group dies with it, so the script gets a scope of its own there.
    QProcess process;
    const QString systemdRun = QStandardPaths::findExecutable(QStringLiteral("systemd-run"));
    if (qEnvironmentVariableIsSet("INVOCATION_ID") && QFile::exists(QStringLiteral("/run/systemd/system")) &&
        !systemdRun.isEmpty()) {
        process.setProgram(systemdRun);
        process.setArguments({QStringLiteral("--scope"), QStringLiteral("--quiet"), QStringLiteral("--collect"),
                              QStringLiteral("--"), path});
    } else {
        process.setProgram(path);
    }
    // Kept beside the service's log, so that a failed installation can be read afterwards; no input, so
    // that a question of the package tool ends instead of waiting for ever.
    const QString logDir = logline::directory();
    QDir().mkpath(logDir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(logDir + QStringLiteral("/install.log"), QIODevice::Append);
    process.setStandardErrorFile(logDir + QStringLiteral("/install.log"), QIODevice::Append);
    if (!process.startDetached())
        qCDebug(checker_version).noquote() << "Could not start the install script:" << process.errorString();
}
