/*
 * Writes the new content to a temporary file beside the target in prepare() and renames it over
 * the target in commit(). The file member carries the temporary file from one to the other, and
 * commit() empties it whether or not the rename succeeds, so each commit() needs a prepare() of
 * its own. replace() runs both and passes on the reason for a failure.
 */
#include "atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace atomicfile {

namespace {
QString systemError()
{
    return qt_error_string(errno);
}
} // namespace

Candidate::Candidate() = default;

Candidate::~Candidate() = default; // QTemporaryFile removes the file unless it was renamed

bool Candidate::prepare(const QString &path, const QByteArray &content, const Attributes &attributes)
{
    target = path;
    error.clear();
    const QFileInfo info(path);
    // Hidden and in the same directory, so that the rename stays on one file system.
    file = std::make_unique<QTemporaryFile>(info.absolutePath() + QDir::separator() + QLatin1Char('.') +
                                            info.fileName() + QStringLiteral(".XXXXXX"));
    if (!file->open()) {
        error = file->errorString();
        return false;
    }
    uid_t owner = geteuid();
    gid_t group = getegid();
    mode_t mode = attributes.mode;
    struct stat old;
    // stat() follows a symbolic link, so the attributes come from the file it leads to; where
    // there is none, the values above stay.
    if (attributes.likeOld && ::stat(QFile::encodeName(path).constData(), &old) == 0) {
        owner = old.st_uid;
        group = old.st_gid;
        mode = old.st_mode;
    }
    // flush() empties Qt's buffer first, since fsync() covers only what has reached the kernel.
    // The owner is set before the mode because a chown can clear the set-user-ID and set-group-ID
    // bits.
    if (file->write(content) != content.size() || !file->flush())
        error = file->errorString();
    else if (::fsync(file->handle()) != 0)
        error = systemError(); // NOLINT(bugprone-branch-clone): each step runs only if the one before succeeded
    else if ((owner != geteuid() || group != getegid()) && ::fchown(file->handle(), owner, group) != 0)
        error = systemError();
    else if (::fchmod(file->handle(), mode & 07777) != 0)
        error = systemError();
    if (!error.isEmpty()) {
        file.reset();
        return false;
    }
    file->close();
    return true;
}

QString Candidate::fileName() const
{
    return file ? file->fileName() : QString();
}

bool Candidate::commit()
{
    if (!file) {
        if (error.isEmpty())
            error = QStringLiteral("nothing prepared");
        return false;
    }
    // rename() replaces an existing target, which QFile::rename() refuses to do.
    if (std::rename(QFile::encodeName(file->fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        error = systemError();
        file.reset();
        return false;
    }
    // The temporary name is no longer this object's, so nothing may be removed under it.
    file->setAutoRemove(false);
    file.reset();
    return true;
}

bool replace(const QString &path, const QByteArray &content, const Attributes &attributes, QString *error)
{
    Candidate candidate;
    const bool ok = candidate.prepare(path, content, attributes) && candidate.commit();
    if (!ok && error)
        *error = candidate.errorString();
    return ok;
}

} // namespace atomicfile
