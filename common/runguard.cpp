#include "runguard.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace {

// Others may inspect the objects (a desktop program run by a user must see root's) but never alter them.
constexpr int objectMode = 0644;
constexpr size_t segmentSize = 8;
// Bounds the retries against a process that keeps re-creating foreign objects at the keys.
constexpr int attempts = 8;
// A start never hangs on the lock: its holder only creates or inspects a segment meanwhile.
constexpr time_t lockWaitSeconds = 10;

union semun {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

QString generateKeyHash(const QString &key, const QString &salt)
{
    QByteArray data = key.toUtf8();
    data.append(salt.toUtf8());
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Only root's objects count, or the calling user's own: an object's creator cannot be changed, its owner can.
bool trusted(const ipc_perm &perm)
{
    const uid_t self = geteuid();
    const auto counts = [self](uid_t uid) { return uid == 0 || uid == self; };
    return counts(perm.cuid) && counts(perm.uid);
}

// The semaphore at the key, created with the value 1 when there is none. A foreign one is removed when this
// process may (root may remove any); -1 when no trusted semaphore can be had.
int openLock(key_t key)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int id = semget(key, 1, objectMode | IPC_CREAT | IPC_EXCL);
        if (id >= 0) {
            semun value{};
            value.val = 1;
            if (semctl(id, 0, SETVAL, value) == 0)
                return id;
            semctl(id, 0, IPC_RMID);
            return -1;
        }
        if (errno != EEXIST)
            return -1;
        id = semget(key, 1, 0);
        if (id < 0)
            continue; // removed meanwhile
        semid_ds status{};
        semun buffer{};
        buffer.buf = &status;
        if (semctl(id, 0, IPC_STAT, buffer) == 0 && trusted(status.sem_perm))
            return id;
        if (semctl(id, 0, IPC_RMID) != 0 && errno != EINVAL && errno != EIDRM)
            return -1; // another user's, and this process may not remove it
    }
    return -1;
}

QByteArray procFile(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The target of /proc/PID/exe; the program of a process whose binary an upgrade has replaced reads the same.
QByteArray executable(const QByteArray &procPath, int *error = nullptr)
{
    char target[4096];
    const ssize_t length = readlink(procPath.constData(), target, sizeof target);
    if (error)
        *error = length < 0 ? errno : 0;
    if (length <= 0 || size_t(length) >= sizeof target)
        return QByteArray();
    QByteArray path(target, int(length));
    if (path.endsWith(" (deleted)"))
        path.chop(10);
    return path;
}

// The command name of /proc/PID/stat, the text between the first "(" and the last ")".
QByteArray commandName(const QByteArray &stat)
{
    const int open = stat.indexOf('(');
    const int close = stat.lastIndexOf(')');
    return open >= 0 && close > open ? stat.mid(open + 1, close - open - 1) : QByteArray();
}

// The pid a segment names belongs to an instance only while that process lives, runs this very program and
// is root's (or the calling user's). A dead instance's pid may be reused by any process, and a local user
// can keep the segment attached until it is (its mode lets anyone attach it for reading).
bool runsThisProgram(pid_t pid)
{
    if (pid <= 0)
        return false;
    bool euidKnown = false;
    uid_t euid = 0;
    for (const QByteArray &line : procFile(pid, "status").split('\n')) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
            euid = ids.size() >= 2 ? uid_t(ids.at(1).toUInt(&euidKnown)) : 0;
            break;
        }
    }
    if (!euidKnown || (euid != 0 && euid != geteuid()))
        return false; // gone (a zombie has no such line either) or another user's
    const QByteArray mine = executable("/proc/self/exe");
    int error = 0;
    const QByteArray theirs = executable("/proc/" + QByteArray::number(pid) + "/exe", &error);
    if (!theirs.isEmpty())
        return theirs == mine;
    // A user may not read where root's process runs from; its name is what can be seen, and no user can
    // make a root process of that name.
    return error == EACCES && euid == 0 && euid != geteuid() &&
           commandName(procFile(pid, "stat")) == commandName(procFile(getpid(), "stat"));
}

enum class Segment
{
    None,     // nothing at the key
    Instance, // a trusted segment whose creator runs and holds it
    Stale,    // a trusted segment left by an instance that has exited
    Foreign,  // created or owned by another user
};

Segment inspect(key_t key, int *id)
{
    *id = shmget(key, 0, 0);
    if (*id < 0)
        return Segment::None;
    shmid_ds status{};
    if (shmctl(*id, IPC_STAT, &status) != 0)
        return errno == EACCES ? Segment::Foreign : Segment::None;
    if (!trusted(status.shm_perm))
        return Segment::Foreign;
    // Both: anyone may attach a segment for reading and so keep it attached after its creator was killed.
    return status.shm_nattch > 0 && runsThisProgram(status.shm_cpid) ? Segment::Instance : Segment::Stale;
}

} // namespace

namespace runguard {

key_t systemKey(const QString &name)
{
    bool ok = false;
    const key_t key = key_t(name.left(8).toUInt(&ok, 16));
    return ok && key != IPC_PRIVATE ? key : key_t(1);
}

} // namespace runguard

RunGuard::RunGuard(const QString &guardKey)
    : key(guardKey), memLockKey(generateKeyHash(guardKey, QStringLiteral("_memLockKey"))),
      sharedMemKey(generateKeyHash(guardKey, QStringLiteral("_sharedMemKey")))
{
}

RunGuard::~RunGuard()
{
    if (segment) {
        shmdt(segment);
        shmctl(segmentId, IPC_RMID, nullptr);
    }
}

bool RunGuard::acquireLock()
{
    if (lockId < 0)
        lockId = openLock(runguard::systemKey(memLockKey));
    if (lockId < 0)
        return false;
    sembuf take{0, -1, SEM_UNDO};
    const timespec wait{lockWaitSeconds, 0};
    while (semtimedop(lockId, &take, 1, &wait) != 0) {
        if (errno != EINTR)
            return false; // not ours to take (root's, seen by a user), removed, or held too long
    }
    locked = true;
    return true;
}

void RunGuard::releaseLock()
{
    if (!locked)
        return;
    sembuf give{0, 1, SEM_UNDO};
    semop(lockId, &give, 1);
    locked = false;
}

bool RunGuard::tryToRun()
{
    if (segment)
        return true;
    const key_t segmentKey = runguard::systemKey(sharedMemKey);
    // Without the lock the creation below is still exclusive; only the clearing of a stale segment could race.
    acquireLock();
    bool result = true;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int id = shmget(segmentKey, segmentSize, objectMode | IPC_CREAT | IPC_EXCL);
        if (id >= 0) {
            void *address = shmat(id, nullptr, SHM_RDONLY);
            if (address == reinterpret_cast<void *>(-1)) { // NOLINT(performance-no-int-to-ptr): shmat's failure value
                shmctl(id, IPC_RMID, nullptr);
                break; // cannot hold a guard at all: run unguarded rather than not at all
            }
            segmentId = id;
            segment = address;
            break;
        }
        if (errno != EEXIST)
            break;
        int existing = -1;
        const Segment found = inspect(segmentKey, &existing);
        if (found == Segment::Instance) {
            result = false;
            break;
        }
        // A stale segment goes; so does a foreign one, which proves that no trusted instance holds the key.
        if (found != Segment::None && shmctl(existing, IPC_RMID, nullptr) != 0 && errno == EPERM)
            break; // another user's segment that only its owner may remove: it does not count
    }
    releaseLock();
    return result;
}
