#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class WatchedFile;
namespace atomicfile {
class Candidate;
}

Q_DECLARE_LOGGING_CATEGORY(checker_autostart)

namespace autostart {
QString desktopEntry(const QString &guiName);
// The rule that lets the permitted users start the desktop program as root; empty when there is none.
QString ruleLine(const QString &permittedUsers, const QString &guiName);
// Every line simplified, every line that mentions the program dropped, and the rule (if any) appended last.
QStringList brushSudoers(const QStringList &lines, const QString &guiName, const QString &rule);
QStringList splitLines(const QString &text);
} // namespace autostart

// Keeps the desktop program's autostart entry and its sudo rule in place, and puts them back whenever
// either file is changed or removed.
class CheckerAutostart : public QObject
{
    Q_OBJECT

public:
    explicit CheckerAutostart(QString guiName, QObject *parent = nullptr);
    // For tests: other locations of the two files.
    CheckerAutostart(QString guiName, QString desktopDir, QString sudoersPath, QObject *parent = nullptr);
    ~CheckerAutostart() override;

    void setAutostart(bool on);

private slots:
    void slotChangedFile(QString path);
    void slotSyntaxChecked();

private:
    QStringList fileToStringList(bool *ok);
    QStringList brushingStringList(const QStringList &lines);
    void stringListToFile(QStringList &lines);
    void writeDesktopFile();
    void replaceSudoers();

    QString desktopFile;
    QString sudoersFile;
    WatchedFile *desktopWatcher = nullptr;
    WatchedFile *sudoersWatcher = nullptr;
    QString guiName;

    // The new rules file waits for the syntax check before it replaces the old one.
    std::unique_ptr<atomicfile::Candidate> candidate;
    QProcess *syntaxCheck = nullptr;
    bool passPending = false;
};
