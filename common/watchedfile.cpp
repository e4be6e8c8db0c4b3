#include "watchedfile.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

QString watchedfile::textOf(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

WatchedFile::WatchedFile(QString path, QObject *parent)
    : QObject(parent), filePath(std::move(path)), watcher(new QFileSystemWatcher(this))
{
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &WatchedFile::changed);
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
    const bool ok = candidate.commit();
    if (!ok && error)
        *error = candidate.errorString();
    watch();
    return ok;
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
