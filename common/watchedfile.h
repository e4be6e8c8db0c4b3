#pragma once

#include "atomicfile.h"

#include <QObject>
#include <QString>

class QFileSystemWatcher;
struct stat;

namespace watchedfile {
// A file's bytes as text, read as UTF-8, every byte of them: QString::fromUtf8 of a QByteArray stops at the
// first NUL byte, and a component that rewrites the file would drop every line after it.
QString textOf(const QByteArray &bytes);
// The target of the symbolic link at path as written in it; empty when the path is no link.
QString linkTarget(const QString &path);
// Whether two lstat() records are the same file unchanged: device, inode, size and modification time.
bool sameFile(const struct stat &a, const struct stat &b);
} // namespace watchedfile

// A file that a component keeps in a form of its own: it tells when anyone else edits, replaces or removes
// the file, while the component's own writes (atomicfile's rename) do not come back as a change. The watch
// follows the path rather than the file: it is armed again after every write, successful or not.
class WatchedFile : public QObject
{
    Q_OBJECT

public:
    explicit WatchedFile(QString path, QObject *parent = nullptr);

    const QString &path() const { return filePath; }

    // The whole text, read as UTF-8; false when the file is missing or cannot be read.
    bool read(QString *text) const;

    // Replaces the file with the content; false with the reason in *error when the old file stayed.
    bool write(const QByteArray &content, const atomicfile::Attributes &attributes, QString *error);
    // Puts a candidate prepared (and checked) beforehand in place, as write() does.
    bool commit(atomicfile::Candidate &candidate, QString *error);
    // Replaces the file with a symbolic link to target (as given, relative or not) in one rename.
    bool link(const QString &target, QString *error);
    // The target of the symbolic link at the path as written in it; empty when the path is no link.
    QString linkTarget() const { return watchedfile::linkTarget(filePath); }
    // Arms the watch again: a link's target that was replaced is a new file.
    void rearm();
    // Also tells of every change in the path's directory: the watch of a symbolic link is a watch of its
    // target, and misses a link replaced by another file.
    void watchDirectory(bool on);

signals:
    void changed(const QString &path);

private:
    void watch();
    void unwatch();
    void tellChangeBeforeWatch(const struct stat &written);

    QString filePath;
    QFileSystemWatcher *watcher = nullptr;
};
