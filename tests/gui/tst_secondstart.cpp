#include "secondstart.h"

#include <QtTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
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
    void theLaunchIdComesWithTheRequest_data();
    void theLaunchIdComesWithTheRequest();
    void aRequestThatDoesNotCloseCountsWithoutAnId();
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

void TestSecondStart::theLaunchIdComesWithTheRequest_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("received");
    const QByteArray menu("gnome-shell/Агент/153-4-booted_TIME11438741");
    QTest::newRow("from the menu") << menu << menu;
    QTest::newRow("without one") << QByteArray() << QByteArray();
    QTest::newRow("a control character") << QByteArray("a\nb") << QByteArray();
    QTest::newRow("beyond the bound") << QByteArray(300, 'x') << QByteArray();
}

void TestSecondStart::theLaunchIdComesWithTheRequest()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    SecondStart listener(name, nullptr);
    QSignalSpy requested(&listener, &SecondStart::signalShowRequested);
    QVERIFY(SecondStart::askRunning(name, sent));
    QTRY_COMPARE(requested.count(), 1);
    QCOMPARE(requested.at(0).at(0).toByteArray(), received);
}

void TestSecondStart::aRequestThatDoesNotCloseCountsWithoutAnId()
{
    SecondStart listener(name, nullptr);
    QSignalSpy requested(&listener, &SecondStart::signalShowRequested);
    // A second start that writes part of an id and never closes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = secondstart::abstractPath(name);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address),
                       socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()))),
             0);
    QCOMPARE(::write(fd, "x_TIME1", 7), ssize_t(7));
    QTest::qWait(SecondStart::requestTimeoutMs / 2);
    QCOMPARE(requested.count(), 0); // still open: the id may not be whole yet
    QTRY_COMPARE_WITH_TIMEOUT(requested.count(), 1, SecondStart::requestTimeoutMs * 3);
    QCOMPARE(requested.at(0).at(0).toByteArray(), QByteArray());
    ::close(fd);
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
