#pragma once

#include "sandboxguard.h"

#include <QProcess>
#include <QString>

// A directory that nobody can write, root included: the directory mounted over itself read-only, in the
// sandbox's own mount namespace. Undone when it goes.
class ReadOnlyDir
{
public:
    explicit ReadOnlyDir(QString directory) : path(std::move(directory))
    {
        if (!insideSandbox())
            return;
        mounted = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), path, path}) == 0;
        active = mounted && QProcess::execute(QStringLiteral("mount"),
                                              {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), path}) == 0;
    }
    ~ReadOnlyDir()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {path});
    }
    ReadOnlyDir(const ReadOnlyDir &) = delete;
    ReadOnlyDir &operator=(const ReadOnlyDir &) = delete;

    bool isActive() const { return active; }

private:
    QString path;
    bool mounted = false;
    bool active = false;
};
