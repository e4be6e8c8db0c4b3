#pragma once

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

// At most one instance of a program on the machine: the existence of a named shared-memory segment is the
// lock, and a named system semaphore serialises the attempts of processes that start at the same moment.
class RunGuard
{
public:
    explicit RunGuard(const QString &key);
    ~RunGuard();
    RunGuard(const RunGuard &) = delete;
    RunGuard &operator=(const RunGuard &) = delete;

    // True if this process now holds the guard, false if another instance does.
    bool tryToRun();

    QString lockName() const { return memLockKey; }
    QString segmentName() const { return sharedMemKey; }

private:
    bool holderHasExited();
    void clearStaleSegment();

    const QString key;
    const QString memLockKey;
    const QString sharedMemKey;

    QSharedMemory sharedMem;
    QSystemSemaphore memLock;
};
