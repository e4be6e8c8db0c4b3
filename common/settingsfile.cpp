#include "settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextCodec>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString settingsFileName = QStringLiteral("settings.conf");
}

SettingsFile::SettingsFile(const QString &group) : SettingsFile(path(), group) {}

SettingsFile::SettingsFile(const QString &filePath, const QString &group) : QSettings(filePath, QSettings::NativeFormat)
{
    setIniCodec(QTextCodec::codecForName("UTF-8"));
    beginGroup(group);
}

SettingsFile::~SettingsFile()
{
    endGroup();
}

void SettingsFile::commit()
{
    // Create the file owner-only before the first write; later atomic rewrites keep its mode.
    QFile file(fileName());
    const int created = ::open(QFile::encodeName(file.fileName()).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                               S_IRUSR | S_IWUSR);
    if (created >= 0)
        ::close(created);
    constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    if (file.exists() && (file.permissions() & ~(ownerOnly | QFile::ReadUser | QFile::WriteUser)))
        file.setPermissions(ownerOnly);
    sync();
}

QString SettingsFile::path()
{
    return QCoreApplication::applicationDirPath() + QDir::separator() + settingsFileName;
}
