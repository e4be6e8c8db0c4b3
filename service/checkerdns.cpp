#include "checkerdns.h"

#include "settingsfile.h"
#include "watchedfile.h"

#include <QDir>
#include <QFileInfo>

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

QString daemonLinkOf(const QString &path, const QString &linkTarget)
{
    if (linkTarget.isEmpty())
        return QString();
    const QString resolved = QDir::cleanPath(QDir(QFileInfo(path).absolutePath()).absoluteFilePath(linkTarget));
    return resolved.startsWith(QStringLiteral("/run/systemd/resolve/")) ? linkTarget : QString();
}

} // namespace resolvconf

namespace {
const QString settingsGroup = QStringLiteral("CONTROL");
const QString settingsKey = QStringLiteral("DNS");
} // namespace

CheckerDNS::CheckerDNS(QString filePath, QObject *parent, const QString &notePath)
    : QObject(parent), path(std::move(filePath))
{
    watcher = new WatchedFile(path, this);
    if (!notePath.isEmpty())
        daemonLink = resolvconf::daemonLinkOf(path, watchedfile::linkTarget(notePath));
    getSettings();
    connect(watcher, &WatchedFile::changed, this, &CheckerDNS::slotChangedFile);
    // The file is brought into the stored state at every start.
    slotChangedFile(QString());
    qCDebug(checker_dns) << "CREATE";
}

void CheckerDNS::slotChangedFile(QString)
{
    const bool linked = !daemonLink.isEmpty() && (control ? resolvedCarries : resolvedRuns);
    watcher->watchDirectory(linked);
    if (linked) {
        if (watcher->linkTarget() == daemonLink) {
            watcher->rearm();
            return;
        }
        QString error;
        if (watcher->link(daemonLink, &error))
            return;
        qCDebug(checker_dns).noquote() << "Unable to link" << path << "to" << daemonLink + QStringLiteral(":") << error;
        // Then the file, as without the daemon; its own writes must not come back through the directory.
        watcher->watchDirectory(false);
    }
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

void CheckerDNS::slotResolvedTakeover(bool carries)
{
    if (carries == resolvedCarries)
        return;
    resolvedCarries = carries;
    slotChangedFile(QString());
}

void CheckerDNS::slotResolvedPresence(bool running)
{
    if (running == resolvedRuns)
        return;
    resolvedRuns = running;
    slotChangedFile(QString());
}

QStringList CheckerDNS::fileToStringList()
{
    QString text;
    if (!watcher->read(&text))
        return QStringList(); // missing or unreadable: treated as empty
    return resolvconf::splitLines(text);
}

QStringList CheckerDNS::brushingStringList(const QStringList &lines)
{
    return resolvconf::brushLines(lines, control);
}

void CheckerDNS::stringListToFile(QStringList &lines)
{
    // Readable by every program that resolves names; the watch does not see the checker's own write.
    QString error;
    if (!watcher->write(resolvconf::joinLines(lines), {0644}, &error))
        qCDebug(checker_dns).noquote() << "Unable to write" << path + QStringLiteral(":") << error;
}

void CheckerDNS::setSettings()
{
    SettingsFile settings(settingsGroup);
    settings.setValue(settingsKey, control);
    QString error;
    if (!settings.commit(&error))
        qCDebug(checker_dns).noquote() << "Unable to store the signed-in state:" << error;
}

void CheckerDNS::getSettings()
{
    control = storedSignIn(SettingsFile::path());
}

bool CheckerDNS::storedSignIn(const QString &settingsPath)
{
    return SettingsFile(settingsPath, settingsGroup).value(settingsKey, false).toBool();
}
