#pragma once

#include <QString>

#include <sys/types.h>

// At most one instance of a program on the machine: the existence of a System V shared-memory segment is the
// lock, and a System V semaphore serialises the attempts of processes that start at the same moment. Both sit
// at keys derived from the program's instance key, which any local user can compute; so only objects that
// root (or the calling user) created and owns count, and a root process removes any other one in its way.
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
    bool acquireLock();
    void releaseLock();

    const QString key;
    const QString memLockKey;
    const QString sharedMemKey;

    int segmentId = -1; // the segment this process created and stays attached to
    void *segment = nullptr;
    int lockId = -1;
    bool locked = false;
};

namespace runguard {

// The System V key of a derived name (a SHA-256 digest in hexadecimal): its first 32 bits, never IPC_PRIVATE.
// No key file is involved, so nothing in a world-writable directory decides where the objects live.
key_t systemKey(const QString &name);

} // namespace runguard
