#include "watchedfile.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file at path as lstat() sees it; a zeroed record when there is none.
struct stat fileStat(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        st = {};
    return st;
}

} // namespace

bool watchedfile::sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_ino != 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

QString watchedfile::textOf(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

WatchedFile::WatchedFile(QString path, QObject *parent)
    : QObject(parent), filePath(std::move(path)), watcher(new QFileSystemWatcher(this))
{
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &WatchedFile::changed);
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { emit changed(filePath); });
    watch();
}

bool WatchedFile::read(QString *text) const
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    *text = watchedfile::textOf(bytes);
    return true;
}

bool WatchedFile::write(const QByteArray &content, const atomicfile::Attributes &attributes, QString *error)
{
    atomicfile::Candidate candidate;
    if (!candidate.prepare(filePath, content, attributes)) {
        if (error)
            *error = candidate.errorString();
        // A file that another program replaced is a new one: the watch must move to it all the same.
        unwatch();
        watch();
        return false;
    }
    return commit(candidate, error);
}

bool WatchedFile::commit(atomicfile::Candidate &candidate, QString *error)
{
    unwatch();
    const struct stat written = fileStat(candidate.fileName());
    const bool ok = candidate.commit();
    if (!ok && error)
        *error = candidate.errorString();
    watch();
    if (ok)
        tellChangeBeforeWatch(written);
    return ok;
}

void WatchedFile::tellChangeBeforeWatch(const struct stat &written)
{
    // The watch comes back only after the rename: a file edited or replaced in between would go unnoticed
    // for good, since the watch now follows the other file. Told as any change, from the event loop.
    if (!watchedfile::sameFile(written, fileStat(filePath)))
        QMetaObject::invokeMethod(
            this, [this] { emit changed(filePath); }, Qt::QueuedConnection);
}

bool WatchedFile::link(const QString &target, QString *error)
{
    unwatch();
    const QString temporary = filePath + QStringLiteral(".link-") + QString::number(::getpid());
    const QByteArray temporaryName = QFile::encodeName(temporary);
    ::unlink(temporaryName.constData());
    bool ok = ::symlink(QFile::encodeName(target).constData(), temporaryName.constData()) == 0;
    const struct stat written = fileStat(temporary);
    ok = ok && ::rename(temporaryName.constData(), QFile::encodeName(filePath).constData()) == 0;
    if (!ok) {
        if (error)
            *error = qt_error_string(errno);
        ::unlink(temporaryName.constData());
    }
    watch();
    if (ok)
        tellChangeBeforeWatch(written);
    return ok;
}

QString watchedfile::linkTarget(const QString &path)
{
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return QString();
    return QFile::decodeName(QByteArray(buffer, int(length)));
}

void WatchedFile::rearm()
{
    unwatch();
    watch();
}

void WatchedFile::watchDirectory(bool on)
{
    const QString directory = QFileInfo(filePath).absolutePath();
    if (on && !watcher->directories().contains(directory))
        watcher->addPath(directory);
    else if (!on && !watcher->directories().isEmpty())
        watcher->removePaths(watcher->directories());
}

void WatchedFile::watch()
{
    // A path that does not exist cannot be watched; the next write creates it.
    if (QFileInfo::exists(filePath))
        watcher->addPath(filePath);
}

void WatchedFile::unwatch()
{
    if (!watcher->files().isEmpty())
        watcher->removePaths(watcher->files());
}
