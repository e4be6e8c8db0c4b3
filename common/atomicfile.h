#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <sys/types.h>

class QTemporaryFile;

// Replacing a file as a whole: the new content goes into a new file beside the old one, reaches the disk,
// gets its owner and mode, and is then renamed over the path in one step. A reader sees the old file or
// the whole new one, never a part; a symbolic link at the path becomes a regular file (its target is left
// alone); after any failure the old file is as it was and the new one is gone.
namespace atomicfile {

struct Attributes
{
    // The permission bits of the new file.
    mode_t mode = 0644;
    // Instead: the owner, group and permission bits of the file the path leads to now, where there is one.
    bool likeOld = false;
};

// The new file, complete on disk, waiting to take the path's place (a check may look at it first).
// Removed when destroyed uncommitted.
class Candidate
{
public:
    Candidate();
    ~Candidate();
    Candidate(const Candidate &) = delete;
    Candidate &operator=(const Candidate &) = delete;

    // Writes the content into a new file in the directory of path; false (see errorString) when it failed.
    bool prepare(const QString &path, const QByteArray &content, const Attributes &attributes = {});
    // Its own name, for a check before commit().
    QString fileName() const;
    // Renames it over the path.
    bool commit();
    const QString &errorString() const { return error; }

private:
    std::unique_ptr<QTemporaryFile> file;
    QString target;
    QString error;
};

// prepare() and commit() in one; false with the reason in *error when the old file stayed.
bool replace(const QString &path, const QByteArray &content, const Attributes &attributes = {},
             QString *error = nullptr);

} // namespace atomicfile
