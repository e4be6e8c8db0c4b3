#include "checkerautostart.h"

#include "permittedusers.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTextStream>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(checker_autostart, "CHECKERAUTOSTART")

namespace autostart {

QString desktopEntry(const QString &guiName)
{
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=/usr/bin/%1\n").arg(guiName);
}

QString ruleLine(const QString &permittedUsers, const QString &guiName)
{
    if (permittedUsers.isEmpty())
        return QString();
    return permittedUsers + QStringLiteral(" ALL=(root)NOPASSWD:/usr/sbin/") + guiName;
}

QStringList brushSudoers(const QStringList &lines, const QString &guiName, const QString &rule)
{
    QStringList out;
    for (const QString &line : lines) {
        const QString simplified = line.simplified();
        if (!simplified.contains(guiName))
            out.append(simplified);
    }
    if (!rule.isEmpty())
        out.append(rule);
    return out;
}

QStringList splitLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast(); // the empty piece after the final line feed
    return lines;
}

} // namespace autostart

CheckerAutostart::CheckerAutostart(QString name, QObject *parent)
    : CheckerAutostart(std::move(name), QStringLiteral("/etc/xdg/autostart"), QStringLiteral("/etc/sudoers"), parent)
{
}

CheckerAutostart::CheckerAutostart(QString name, QString desktopDir, QString sudoersPath, QObject *parent)
    : QObject(parent), desktopFile(desktopDir + QLatin1Char('/') + name + QStringLiteral(".desktop")),
      sudoersFile(std::move(sudoersPath)), guiName(std::move(name))
{
    desktopWatcher = new QFileSystemWatcher(this);
    sudoersWatcher = new QFileSystemWatcher(this);
    watch(desktopWatcher, desktopFile);
    watch(sudoersWatcher, sudoersFile);
    connect(desktopWatcher, &QFileSystemWatcher::fileChanged, this, &CheckerAutostart::slotChangedFile);
    connect(sudoersWatcher, &QFileSystemWatcher::fileChanged, this, &CheckerAutostart::slotChangedFile);
    slotChangedFile(QString());
    qCDebug(checker_autostart) << "CREATE";
}

CheckerAutostart::~CheckerAutostart()
{
    if (syntaxCheck) {
        syntaxCheck->disconnect(this);
        syntaxCheck->kill();
        syntaxCheck->waitForFinished(1000);
    }
    delete candidate;
}

void CheckerAutostart::slotChangedFile(QString)
{
    setAutostart(true);
}

void CheckerAutostart::setAutostart(bool on)
{
    if (!on)
        return;
    writeDesktopFile();
    if (syntaxCheck) {
        passPending = true; // the rules file is rewritten again once the running check is done
        return;
    }
    bool ok = false;
    QStringList lines = fileToStringList(&ok);
    if (!ok)
        return;
    lines = brushingStringList(lines);
    stringListToFile(lines);
}

void CheckerAutostart::writeDesktopFile()
{
    desktopWatcher->removePath(desktopFile);
    QSaveFile file(desktopFile); // replaced in one rename: no reader sees it missing or half-written
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        file.write(autostart::desktopEntry(guiName).toUtf8());
        file.commit();
    }
    watch(desktopWatcher, desktopFile);
}

QStringList CheckerAutostart::fileToStringList(bool *ok)
{
    QFile file(sudoersFile);
    *ok = file.open(QIODevice::ReadOnly | QIODevice::Text);
    if (!*ok)
        return {};
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    const QString text = stream.readAll();
    *ok = stream.status() == QTextStream::Ok;
    return autostart::splitLines(text);
}

QStringList CheckerAutostart::brushingStringList(const QStringList &lines)
{
    const permittedusers::List users = permittedusers::read();
    QString rule;
    if (!users.rejected.isEmpty())
        qCDebug(checker_autostart).noquote()
            << "Permitted users are not a valid user list, no sudo rule:" << users.rejected.join(QLatin1Char(','));
    else
        rule = autostart::ruleLine(users.entries.join(QLatin1Char(',')), guiName);
    return autostart::brushSudoers(lines, guiName, rule);
}

void CheckerAutostart::stringListToFile(QStringList &lines)
{
    QString text;
    for (const QString &line : lines)
        text += line + QLatin1Char('\n');

    struct stat old;
    if (::stat(QFile::encodeName(sudoersFile).constData(), &old) != 0)
        return;
    auto *file = new QTemporaryFile(sudoersFile + QStringLiteral(".XXXXXX"));
    const QByteArray bytes = text.toUtf8();
    if (!file->open() || file->write(bytes) != bytes.size() || !file->flush() ||
        ::fchown(file->handle(), old.st_uid, old.st_gid) != 0 || ::fchmod(file->handle(), old.st_mode & 07777) != 0) {
        qCDebug(checker_autostart) << "Could not write the new rules file";
        delete file;
        return;
    }
    file->close();
    candidate = file;

    // A rules file that sudo rejects would lock every administrator out: check it before it is used.
    const QString visudo = QStandardPaths::findExecutable(QStringLiteral("visudo"), {"/usr/sbin", "/usr/bin", "/sbin"});
    if (visudo.isEmpty()) {
        replaceSudoers();
        return;
    }
    syntaxCheck = new QProcess(this);
    syntaxCheck->setProcessChannelMode(QProcess::MergedChannels);
    connect(syntaxCheck, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &CheckerAutostart::slotSyntaxChecked);
    connect(syntaxCheck, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            slotSyntaxChecked();
    });
    syntaxCheck->start(visudo,
                       {QStringLiteral("-c"), QStringLiteral("-q"), QStringLiteral("-f"), candidate->fileName()});
}

void CheckerAutostart::slotSyntaxChecked()
{
    QProcess *check = syntaxCheck;
    syntaxCheck = nullptr;
    check->deleteLater();
    if (passPending) {
        // The file changed meanwhile: this candidate was made from the old content and would undo the edit.
        delete candidate;
        candidate = nullptr;
    } else if (check->error() != QProcess::FailedToStart && check->exitStatus() == QProcess::NormalExit &&
               check->exitCode() == 0) {
        replaceSudoers();
    } else {
        qCDebug(checker_autostart).noquote() << "The new rules file does not pass visudo, the old one stays:"
                                             << QString::fromLocal8Bit(check->readAll()).trimmed();
        delete candidate;
        candidate = nullptr;
    }
    if (passPending) {
        passPending = false;
        setAutostart(true);
    }
}

void CheckerAutostart::replaceSudoers()
{
    sudoersWatcher->removePath(sudoersFile);
    if (::rename(QFile::encodeName(candidate->fileName()).constData(), QFile::encodeName(sudoersFile).constData()) == 0)
        candidate->setAutoRemove(false);
    else
        qCDebug(checker_autostart) << "Could not replace the rules file";
    delete candidate; // removes the new file if it was not moved
    candidate = nullptr;
    watch(sudoersWatcher, sudoersFile);
}

void CheckerAutostart::watch(QFileSystemWatcher *watcher, const QString &path)
{
    if (QFileInfo::exists(path))
        watcher->addPath(path);
}
