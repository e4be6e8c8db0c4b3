#include "childprocess.h"
#include "runguard.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
union semun {
    int val;
    semid_ds *buf;
};
} // namespace

class TestRunGuard : public QObject
{
    Q_OBJECT

private slots:
    void namesAreDistinctSha256Hashes();
    void secondGuardOnTheSameKeyFails();
    void guardOfAnotherKeySucceeds();
    void releasedGuardCanBeTakenAgain();
    void segmentOfAKilledProcessIsCleared();
    void segmentNamingAReusedPidIsCleared_data();
    void segmentNamingAReusedPidIsCleared();
    void objectsOfAnotherUserDoNotCount_data();
    void objectsOfAnotherUserDoNotCount();
    void rootInstanceCountsForAnotherUser();
};

void TestRunGuard::namesAreDistinctSha256Hashes()
{
    const QString key = QStringLiteral("dnsagent-svc-guard01");
    const RunGuard guard(key);
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    QVERIFY(hex.match(guard.lockName()).hasMatch());
    QVERIFY(hex.match(guard.segmentName()).hasMatch());
    QVERIFY(guard.lockName() != guard.segmentName());
    QCOMPARE(guard.lockName(),
             QString::fromLatin1(
                 QCryptographicHash::hash("dnsagent-svc-guard01_memLockKey", QCryptographicHash::Sha256).toHex()));
    QCOMPARE(guard.segmentName(),
             QString::fromLatin1(
                 QCryptographicHash::hash("dnsagent-svc-guard01_sharedMemKey", QCryptographicHash::Sha256).toHex()));
    QCOMPARE(runguard::systemKey(guard.segmentName()), key_t(guard.segmentName().left(8).toUInt(nullptr, 16)));
}

void TestRunGuard::secondGuardOnTheSameKeyFails()
{
    RunGuard first(QStringLiteral("test-guard-same-0001"));
    QVERIFY(first.tryToRun());
    RunGuard second(QStringLiteral("test-guard-same-0001"));
    QVERIFY(!second.tryToRun());
    QVERIFY(!second.tryToRun());
}

void TestRunGuard::guardOfAnotherKeySucceeds()
{
    RunGuard service(QStringLiteral("test-guard-svc-00001"));
    QVERIFY(service.tryToRun());
    RunGuard desktop(QStringLiteral("test-guard-gui-00001"));
    QVERIFY(desktop.tryToRun());
}

void TestRunGuard::releasedGuardCanBeTakenAgain()
{
    {
        RunGuard first(QStringLiteral("test-guard-release01"));
        QVERIFY(first.tryToRun());
    }
    RunGuard again(QStringLiteral("test-guard-release01"));
    QVERIFY(again.tryToRun());
}

void TestRunGuard::segmentOfAKilledProcessIsCleared()
{
    const QString key = QStringLiteral("test-guard-killed-01");
    int ready[2];
    QVERIFY(pipe(ready) == 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        RunGuard guard(key);
        const char held = guard.tryToRun() ? '1' : '0';
        if (write(ready[1], &held, 1) != 1)
            _exit(1);
        for (;;)
            pause(); // killed without any chance to clean up
    }
    char held = 0;
    QCOMPARE(read(ready[0], &held, 1), ssize_t(1));
    close(ready[0]);
    close(ready[1]);
    QCOMPARE(held, '1');
    {
        RunGuard meanwhile(key);
        QVERIFY(!meanwhile.tryToRun()); // the other process holds it
    }
    QCOMPARE(kill(child, SIGKILL), 0);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    RunGuard restarted(key);
    QVERIFY(restarted.tryToRun());
}

void TestRunGuard::segmentNamingAReusedPidIsCleared_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("asNobody");
    QTest::newRow("the pid runs another program") << "test-guard-reused-01" << false;
    QTest::newRow("the pid runs this program for another user") << "test-guard-reused-02" << true;
}

// An instance crashed and its pid went to another process, while a local user kept the segment attached (its
// mode lets anyone attach it for reading): that must not make the next start give way. The child creates the
// segment as the instance would, then becomes the other process under the same pid.
void TestRunGuard::segmentNamingAReusedPidIsCleared()
{
    QFETCH(QString, key);
    QFETCH(bool, asNobody);
    const key_t segmentKey = runguard::systemKey(RunGuard(key).segmentName());
    int ready[2];
    QVERIFY(pipe2(ready, O_CLOEXEC) == 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(ready[0]);
        const char created = shmget(segmentKey, 8, 0644 | IPC_CREAT | IPC_EXCL) >= 0 ? '1' : '0';
        if (write(ready[1], &created, 1) != 1)
            _exit(1);
        if (asNobody) {
            // No exec: the test program may lie where the other user cannot reach it (a checkout only root
            // can read), and the forked image already runs this very program.
            const uid_t nobody = ChildProcess::nobody;
            if (setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0) {
                close(ready[1]);
                for (;;)
                    pause();
            }
        } else {
            execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    close(ready[1]);
    char created = 0;
    QCOMPARE(read(ready[0], &created, 1), ssize_t(1));
    char more = 0;
    QCOMPARE(read(ready[0], &more, 1), ssize_t(0)); // closed by the exec
    close(ready[0]);
    const auto cleanUp = qScopeGuard([&] {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    });
    QCOMPARE(created, '1');
    QCOMPARE(waitpid(child, nullptr, WNOHANG), pid_t(0)); // the exec worked: the pid is alive
    void *held = shmat(shmget(segmentKey, 0, 0), nullptr, SHM_RDONLY);
    QVERIFY(held != reinterpret_cast<void *>(-1));
    const auto detach = qScopeGuard([&] { shmdt(held); });

    RunGuard restarted(key);
    QVERIFY(restarted.tryToRun());
    RunGuard second(key);
    QVERIFY(!second.tryToRun());
}

// The keys are public knowledge (the instance key is in the program): a local user who creates the objects
// first, or runs the program's guard as herself, must not stop root's instance from starting.
void TestRunGuard::objectsOfAnotherUserDoNotCount_data()
{
    QTest::addColumn<QString>("squat");
    QTest::addColumn<QString>("key"); // one per row: the semaphore stays after its guard is gone
    QTest::newRow("the guard run by another user") << "guard"
                                                   << "test-guard-squat-001";
    QTest::newRow("a segment, attached") << "segment"
                                         << "test-guard-squat-002";
    QTest::newRow("a segment given to root by its creator") << "segment given to root"
                                                            << "test-guard-squat-003";
    QTest::newRow("a semaphore at 0, so that taking it would block") << "semaphore"
                                                                     << "test-guard-squat-004";
    QTest::newRow("a semaphore at 0 given to root by its creator") << "semaphore given to root"
                                                                   << "test-guard-squat-005";
}

void TestRunGuard::objectsOfAnotherUserDoNotCount()
{
    QFETCH(QString, squat);
    QFETCH(QString, key);
    RunGuard names(key);
    const key_t segmentKey = runguard::systemKey(names.segmentName());
    const key_t lockKey = runguard::systemKey(names.lockName());
    ChildProcess squatter(ChildProcess::nobody, [&]() -> char {
        if (squat == QLatin1String("guard")) {
            static RunGuard held(key); // stays held until the process is killed
            return held.tryToRun() ? '1' : '0';
        }
        if (squat.startsWith(QLatin1String("segment"))) {
            const int id = shmget(segmentKey, 8, 0666 | IPC_CREAT | IPC_EXCL);
            if (id < 0 || shmat(id, nullptr, 0) == reinterpret_cast<void *>(-1))
                return '0';
            shmid_ds status{};
            status.shm_perm.uid = 0;
            status.shm_perm.mode = 0600;
            if (squat.endsWith(QLatin1String("root")) && shmctl(id, IPC_SET, &status) != 0)
                return '0';
            return '1';
        }
        const int id = semget(lockKey, 1, 0666 | IPC_CREAT | IPC_EXCL);
        if (id < 0)
            return '0';
        if (squat.endsWith(QLatin1String("root"))) {
            semid_ds status{};
            status.sem_perm.uid = 0;
            status.sem_perm.mode = 0600;
            semun buffer{};
            buffer.buf = &status;
            if (semctl(id, 0, IPC_SET, buffer) != 0)
                return '0';
        }
        return '1';
    });
    QCOMPARE(squatter.result(), '1');

    QElapsedTimer clock;
    clock.start();
    RunGuard service(key);
    QVERIFY(service.tryToRun());
    QVERIFY2(clock.elapsed() < 5000, "waited for a semaphore that was never going to be released");
    // The service now holds a guard of its own, which does count.
    RunGuard second(key);
    QVERIFY(!second.tryToRun());
}

void TestRunGuard::rootInstanceCountsForAnotherUser()
{
    const QString key = QStringLiteral("test-guard-rootrun01");
    RunGuard service(key);
    QVERIFY(service.tryToRun());
    ChildProcess user(ChildProcess::nobody, [&]() -> char {
        RunGuard desktop(key);
        return desktop.tryToRun() ? '1' : '0';
    });
    QCOMPARE(user.result(), '0');
    RunGuard second(key);
    QVERIFY(!second.tryToRun());
}

QTEST_GUILESS_MAIN(TestRunGuard)
#include "tst_runguard.moc"
