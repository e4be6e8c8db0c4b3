#include "settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextCodec>

namespace {
const QString settingsFileName = QStringLiteral("settings.conf");
}

SettingsFile::SettingsFile(const QString &group) : QSettings(path(), QSettings::NativeFormat)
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
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.close();
    constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    if (file.exists() && (file.permissions() & ~(ownerOnly | QFile::ReadUser | QFile::WriteUser)))
        file.setPermissions(ownerOnly);
    sync();
}

QString SettingsFile::path()
{
    return QCoreApplication::applicationDirPath() + QDir::separator() + settingsFileName;
}
