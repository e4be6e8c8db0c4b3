#include "secondstart.h"

#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

namespace {
const QString name = QStringLiteral("tst_secondstart.show");
constexpr uid_t nobody = 65534;
} // namespace

// The running program's ear for a second start: a request reaches it from root or its own user only.
class TestSecondStart : public QObject
{
    Q_OBJECT

private slots:
    void aRequestReachesTheListener();
    void anotherUsersRequestIsIgnored();
};

void TestSecondStart::aRequestReachesTheListener()
{
    QVERIFY(!SecondStart::askRunning(name)); // nobody listens
    SecondStart listener(name, nullptr);
    QVERIFY(listener.isListening());
    QSignalSpy requested(&listener, &SecondStart::signalShowRequested);
    QVERIFY(SecondStart::askRunning(name));
    QTRY_COMPARE(requested.count(), 1);
    // The name is the running program's: a second listener does not get it.
    SecondStart other(name, nullptr);
    QVERIFY(!other.isListening());
}

void TestSecondStart::anotherUsersRequestIsIgnored()
{
    if (::geteuid() != 0)
        QSKIP("needs root to ask as another user");
    SecondStart listener(name, nullptr);
    QSignalSpy requested(&listener, &SecondStart::signalShowRequested);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another local user, who can reach an abstract socket as anyone can.
        const bool ok = ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
        ::_exit(ok && SecondStart::askRunning(name) ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0); // it did connect
    QTest::qWait(200);
    QCOMPARE(requested.count(), 0);
    // Root's request right after is heard.
    QVERIFY(SecondStart::askRunning(name));
    QTRY_COMPARE(requested.count(), 1);
}

QTEST_GUILESS_MAIN(TestSecondStart)
#include "tst_secondstart.moc"
