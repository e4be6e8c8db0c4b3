#include "checkerautostart.h"

#include "atomicfile.h"
#include "permittedusers.h"
#include "watchedfile.h"

#include <QProcess>
#include <QStandardPaths>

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
    desktopWatcher = new WatchedFile(desktopFile, this);
    sudoersWatcher = new WatchedFile(sudoersFile, this);
    connect(desktopWatcher, &WatchedFile::changed, this, &CheckerAutostart::slotChangedFile);
    connect(sudoersWatcher, &WatchedFile::changed, this, &CheckerAutostart::slotChangedFile);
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
    // Every desktop user's session reads it.
    QString error;
    if (!desktopWatcher->write(autostart::desktopEntry(guiName).toUtf8(), {0644}, &error))
        qCDebug(checker_autostart).noquote() << "Could not write" << desktopFile + QStringLiteral(":") << error;
}

QStringList CheckerAutostart::fileToStringList(bool *ok)
{
    QString text;
    *ok = sudoersWatcher->read(&text);
    return *ok ? autostart::splitLines(text) : QStringList();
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

    // Owner and mode of the old file: sudo reads a rules file only when root owns it and nobody else may
    // write it.
    candidate = std::make_unique<atomicfile::Candidate>();
    if (!candidate->prepare(sudoersFile, text.toUtf8(), {0440, true})) {
        qCDebug(checker_autostart).noquote() << "Could not write the new rules file:" << candidate->errorString();
        candidate.reset();
        return;
    }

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
        candidate.reset();
    } else if (check->error() != QProcess::FailedToStart && check->exitStatus() == QProcess::NormalExit &&
               check->exitCode() == 0) {
        replaceSudoers();
    } else {
        qCDebug(checker_autostart).noquote() << "The new rules file does not pass visudo, the old one stays:"
                                             << QString::fromLocal8Bit(check->readAll()).trimmed();
        candidate.reset();
    }
    if (passPending) {
        passPending = false;
        setAutostart(true);
    }
}

void CheckerAutostart::replaceSudoers()
{
    QString error;
    if (!sudoersWatcher->commit(*candidate, &error))
        qCDebug(checker_autostart).noquote() << "Could not replace the rules file:" << error;
    candidate.reset();
}
