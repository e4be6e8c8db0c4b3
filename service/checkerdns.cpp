#include "checkerdns.h"

#include "settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

Q_LOGGING_CATEGORY(checker_dns, "CHECKERDNS")

namespace resolvconf {

const QString localNameServer = QStringLiteral("127.0.0.1");
const QString publicNameServer = QStringLiteral("8.8.8.8");

namespace {
const QString nameServerWord = QStringLiteral("nameserver");
}

QStringList splitLines(const QString &text)
{
    return text.split(QLatin1Char('\n'));
}

QStringList brushLines(const QStringList &lines, bool signedIn)
{
    QStringList result;
    for (const QString &line : lines) {
        const QString simplified = line.simplified();
        if (simplified.isEmpty() || simplified.startsWith(nameServerWord))
            continue;
        result.append(simplified);
    }
    result.append(nameServerWord + QLatin1Char(' ') + (signedIn ? localNameServer : publicNameServer));
    return result;
}

QByteArray joinLines(const QStringList &lines)
{
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toUtf8() + '\n';
    return bytes;
}

} // namespace resolvconf

namespace {
const QString settingsGroup = QStringLiteral("CONTROL");
const QString settingsKey = QStringLiteral("DNS");
} // namespace

CheckerDNS::CheckerDNS(QString filePath, QObject *parent) : QObject(parent), path(std::move(filePath))
{
    watcher = new QFileSystemWatcher(this);
    if (QFileInfo::exists(path))
        watcher->addPath(path);
    getSettings();
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &CheckerDNS::slotChangedFile);
    // The file is brought into the stored state at every start.
    slotChangedFile(QString());
    qCDebug(checker_dns) << "CREATE";
}

void CheckerDNS::slotChangedFile(QString)
{
    QStringList lines = brushingStringList(fileToStringList());
    stringListToFile(lines);
}

void CheckerDNS::slotLogin()
{
    control = true;
    setSettings();
    slotChangedFile(QString());
}

void CheckerDNS::slotLogout()
{
    control = false;
    setSettings();
    slotChangedFile(QString());
}

QStringList CheckerDNS::fileToStringList()
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringList(); // missing or unreadable: treated as empty
    const QStringList lines = resolvconf::splitLines(QString::fromUtf8(file.readAll()));
    file.close();
    return lines;
}

QStringList CheckerDNS::brushingStringList(const QStringList &lines)
{
    return resolvconf::brushLines(lines, control);
}

void CheckerDNS::stringListToFile(QStringList &lines)
{
    // The own write must not come back as a change notification.
    if (!watcher->files().isEmpty())
        watcher->removePaths(watcher->files());

    // Written beside the file and renamed over the path: a reader sees the old file or the whole new one,
    // never a part; a symbolic link at the path is replaced, its target left alone; a failed write leaves
    // the old content.
    const QString directory = QFileInfo(path).absolutePath();
    QTemporaryFile file(directory + QDir::separator() + QStringLiteral(".") + QFileInfo(path).fileName() +
                        QStringLiteral(".XXXXXX"));
    const QByteArray content = resolvconf::joinLines(lines);
    QString error;
    if (!file.open())
        error = file.errorString();
    else if (file.write(content) != content.size() || !file.flush())
        error = file.errorString();
    else if (fsync(file.handle()) != 0)
        error = QString::fromLocal8Bit(std::strerror(errno));
    else if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
        error = file.errorString();
    else if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        error = QString::fromLocal8Bit(std::strerror(errno));
    else
        file.setAutoRemove(false);
    if (!error.isEmpty())
        qCDebug(checker_dns).noquote() << "Unable to write" << path + QStringLiteral(":") << error;

    // Also re-arms the watch after another program replaced the file, which ended the watch on the old one.
    if (QFileInfo::exists(path))
        watcher->addPath(path);
}

void CheckerDNS::setSettings()
{
    SettingsFile settings(settingsGroup);
    settings.setValue(settingsKey, control);
    settings.commit();
}

void CheckerDNS::getSettings()
{
    SettingsFile settings(settingsGroup);
    control = settings.value(settingsKey, false).toBool();
    settings.sync();
}
