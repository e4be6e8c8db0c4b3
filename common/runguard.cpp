#include "runguard.h"

#include <QCryptographicHash>
#include <QFile>
#include <QThread>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <csignal>

namespace {

QString generateKeyHash(const QString &key, const QString &salt)
{
    QByteArray data = key.toUtf8();
    data.append(salt.toUtf8());
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace

RunGuard::RunGuard(const QString &guardKey)
    : key(guardKey), memLockKey(generateKeyHash(guardKey, QStringLiteral("_memLockKey"))),
      sharedMemKey(generateKeyHash(guardKey, QStringLiteral("_sharedMemKey"))), sharedMem(sharedMemKey),
      memLock(memLockKey, 1, QSystemSemaphore::Open)
{
    clearStaleSegment();
}

void RunGuard::clearStaleSegment()
{
    // A segment left behind by an instance that was killed has no user left: attaching and detaching as its
    // last user removes it, while a segment that a running instance holds stays.
    QSharedMemory stale(sharedMemKey);
    stale.attach();
}

bool RunGuard::holderHasExited()
{
    // The kernel may detach a killed process from the segment only some time after the process has been
    // reaped, so a restart right after a kill can still find the segment in use by a process that is gone.
    const key_t ipcKey = ftok(QFile::encodeName(sharedMem.nativeKey()).constData(), 'Q');
    const int id = ipcKey == -1 ? -1 : shmget(ipcKey, 0, 0);
    shmid_ds status{};
    if (id == -1 || shmctl(id, IPC_STAT, &status) != 0)
        return true; // gone meanwhile: worth another attempt
    return status.shm_cpid > 0 && kill(status.shm_cpid, 0) != 0 && errno == ESRCH;
}

RunGuard::~RunGuard()
{
    if (sharedMem.isAttached())
        sharedMem.detach();
}

bool RunGuard::tryToRun()
{
    constexpr int attempts = 40;
    constexpr int pauseMs = 50;
    for (int attempt = 1;; ++attempt) {
        memLock.acquire();
        const bool created = sharedMem.create(sizeof(quint64));
        memLock.release();
        if (created)
            return true;
        // Another instance runs, unless the segment's creator has already exited and is only being torn
        // down; then wait for the kernel to let go of it. This runs before any event loop exists.
        if (attempt == attempts || !holderHasExited())
            return false;
        QThread::msleep(pauseMs);
        clearStaleSegment();
    }
}
