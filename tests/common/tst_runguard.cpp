#include "runguard.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

class TestRunGuard : public QObject
{
    Q_OBJECT

private slots:
    void namesAreDistinctSha256Hashes();
    void secondGuardOnTheSameKeyFails();
    void guardOfAnotherKeySucceeds();
    void releasedGuardCanBeTakenAgain();
    void segmentOfAKilledProcessIsCleared();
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

QTEST_GUILESS_MAIN(TestRunGuard)
#include "tst_runguard.moc"
