#include "runguard.h"

#include <QCryptographicHash>

namespace {

QString generateKeyHash(const QString &key, const QString &salt)
{
    QByteArray data = key.toUtf8();
    data.append(salt.toUtf8());
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace

RunGuard::RunGuard(const QString &key)
    : key(key), memLockKey(generateKeyHash(key, QStringLiteral("_memLockKey"))),
      sharedMemKey(generateKeyHash(key, QStringLiteral("_sharedMemKey"))), sharedMem(sharedMemKey),
      memLock(memLockKey, 1, QSystemSemaphore::Open)
{
    // A segment left behind by an instance that was killed has no user left: attaching and detaching as its
    // last user removes it, while a segment that a running instance holds stays.
    QSharedMemory stale(sharedMemKey);
    stale.attach();
}

RunGuard::~RunGuard()
{
    if (sharedMem.isAttached())
        sharedMem.detach();
}

bool RunGuard::tryToRun()
{
    memLock.acquire();
    const bool created = sharedMem.create(sizeof(quint64));
    memLock.release();
    return created;
}
