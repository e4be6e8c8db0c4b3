#include "settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextCodec>

#include <algorithm>

#include <cerrno>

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

void SettingsFile::setValue(const QString &key, const QVariant &value)
{
    const bool seen = std::any_of(changed.cbegin(), changed.cend(), [&](const Earlier &e) { return e.key == key; });
    if (!seen)
        changed.append({key, contains(key), QSettings::value(key)});
    QSettings::setValue(key, value);
}

bool SettingsFile::commit(QString *error)
{
    // Create the file owner-only before the first write; later atomic rewrites keep its mode.
    QFile file(fileName());
    const QByteArray name = QFile::encodeName(file.fileName());
    const int created = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    const int createError = errno;
    if (created >= 0)
        ::close(created);
    constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    if (file.exists() && (file.permissions() & ~(ownerOnly | QFile::ReadUser | QFile::WriteUser)))
        file.setPermissions(ownerOnly);
    sync();
    // A format error only says that what was read had lines the settings layer skipped; the write went on.
    if (status() != QSettings::AccessError) {
        changed.clear();
        return true;
    }
    // The settings layer keeps unwritten changes in its cache of the file, where every later read and write
    // would find them: what the disk holds goes back in their place.
    for (const Earlier &earlier : qAsConst(changed)) {
        if (earlier.present)
            QSettings::setValue(earlier.key, earlier.value);
        else
            QSettings::remove(earlier.key);
    }
    changed.clear();
    // The settings layer says only that it failed; the file's own creation, where it was tried, says why.
    if (error) {
        *error = fileName() + QStringLiteral(": ");
        if (created < 0 && createError != EEXIST)
            *error += qt_error_string(createError);
        else
            *error += QStringLiteral("could not be written");
    }
    return false;
}

QString SettingsFile::path()
{
    return QCoreApplication::applicationDirPath() + QDir::separator() + settingsFileName;
}
