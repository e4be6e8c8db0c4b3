/*
 * Exercises LocalServer over real Unix sockets: clients send encoded frames, and the tests compare
 * the signals and SOCKET log lines that result with the expected ones. createServer connects the
 * signals to lambdas and recordLog catches the log lines; both append to recorded, so the order
 * across the two kinds can be checked. The usual sequence is createServer, connectClient,
 * recorded.clear() to drop the connection's own version request, write, waitForMarker, compare.
 * Server and Qt clients share one thread, so things move only while a wait runs the event loop.
 * Peers that need another user id or blocking calls are child processes.
 */
#include "childprocess.h"
#include "framecodec.h"
#include "localserver.h"
#include "permittedusers.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const QString socketName = QStringLiteral("tst-localserver");

// What the server did, in order: its signals by name, and its log lines as "log:" + message.
QStringList *events = nullptr;
QtMessageHandler previousHandler = nullptr;

// Passes each message on to the handler that was installed before, so test output still appears.
// Only the SOCKET category is recorded, because the tests compare whole lists and an unrelated
// warning would break them.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (events && context.category && QByteArray(context.category) == "SOCKET")
        events->append(QStringLiteral("log:") + message);
    previousHandler(type, context, message);
}

// Connects with plain blocking system calls, for use in child processes that have no Qt event
// loop. Returns -1 if either the socket or the connection fails; otherwise the caller owns the
// descriptor. A path longer than sun_path is cut by qstrncpy, so paths must stay short.
int connectUnix(const QString &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The server on a real local socket, with this test as the desktop program (run as root, so it is served).
class TestLocalServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dispatch_data();
    void dispatch();
    void framesOfOneReadAreAllDispatchedInOrder();
    void frameSplitOverWritesIsDispatchedOnce();
    void framesArrivingWhileAHandlerWaitsAreDispatchedAfterIt();
    void framesSentJustBeforeClosingAreServed();
    void sendingSlots_data();
    void sendingSlots();
    void messageWithoutAClientIsDroppedAndLogged();
    void secondClientTakesOverAndTheFirstIsNoLongerRead();
    void staleSocketFileDoesNotPreventTheStart();
    void failedListenIsLogged();
    void stoppedServerListensAgainAndReclaimsItsPath();
    void refusalsAreLoggedOncePerUserAndInterval();

private:
    void createServer(const QString &name = socketName);
    QLocalSocket *connectClient(const QString &name = socketName);
    void waitForMarker();
    QString receive(QLocalSocket *socket);

    // Null between tests. It has no QObject parent, so cleanup() deletes it.
    LocalServer *server = nullptr;
    // Shared by the signal lambdas and, through events, by the message handler. Tests clear it
    // once the connection is set up.
    QStringList recorded;
};

void TestLocalServer::initTestCase()
{
    // Set before the handler is installed, so the first server's log lines are already recorded.
    events = &recorded;
    previousHandler = qInstallMessageHandler(recordLog);
}

void TestLocalServer::init()
{
    recorded.clear();
}

// QtTest runs this after each test function and data row, also when a check has returned early,
// which is why the tests do not tidy up at their ends. The next server needs the same socket name,
// so the old one must be gone by then.
void TestLocalServer::cleanup()
{
    // Only the sockets made by connectClient are direct children of the test; the server's own
    // ends belong to the server and go with it.
    qDeleteAll(findChildren<QLocalSocket *>(QString(), Qt::FindDirectChildrenOnly));
    delete server;
    server = nullptr;
}

// A plain name is resolved by Qt to a file in QDir::tempPath(), while a name starting with a slash
// is used as it is. The server tries to listen during construction, so a failure is in recorded as
// soon as this returns.
void TestLocalServer::createServer(const QString &name)
{
    server = new LocalServer(name);
    connect(server, &LocalServer::signalGetVersion, this, [this] { recorded << "signalGetVersion"; });
    connect(server, &LocalServer::signalUpdate, this, [this] { recorded << "signalUpdate"; });
    connect(server, &LocalServer::signalCancelDownload, this, [this] { recorded << "signalCancelDownload"; });
    connect(server, &LocalServer::signalCompleteUpdate, this, [this] { recorded << "signalCompleteUpdate"; });
    connect(server, &LocalServer::signalLogin, this, [this] { recorded << "signalLogin"; });
    connect(server, &LocalServer::signalLogout, this, [this] { recorded << "signalLogout"; });
    // The argument is recorded as hex, which keeps non-ASCII bytes comparable: "ид" arrives as
    // UTF-8 and is recorded as "signalCheckUID:d0b8d0b4".
    connect(server, &LocalServer::signalCheckUID, this,
            [this](const QByteArray &ba) { recorded << "signalCheckUID:" + QString::fromLatin1(ba.toHex()); });
}

// Connects and then waits until the server has accepted. Problems are only warned about, since a
// QVERIFY here would leave just this helper and not the test. The socket is a child of the test
// object and is deleted in cleanup().
QLocalSocket *TestLocalServer::connectClient(const QString &name)
{
    auto *socket = new QLocalSocket(this);
    socket->connectToServer(name);
    if (!socket->waitForConnected(5000))
        qWarning() << "connect failed:" << socket->errorString();
    // The kernel completes a connection before the server accepts it, and the accept needs the
    // event loop, so the count taken here does not yet include this connection. Moving it behind
    // the wait would make the wait useless.
    const int before = recorded.count("signalGetVersion");
    // Every accepted connection is answered with a version request. A failure here shows in the caller's
    // next check.
    if (!QTest::qWaitFor([&] { return recorded.count("signalGetVersion") == before + 1; }, 5000))
        qWarning() << "connection not accepted";
    return socket;
}

// A marker frame sent after the frames under test: once it is dispatched, everything before it has been.
void TestLocalServer::waitForMarker()
{
    // MARKER is no known header, so the server answers it with a log line and no signal. On a
    // timeout the macro leaves this function with the list as it is, and the caller's comparison
    // then fails too.
    QTRY_VERIFY(!recorded.isEmpty() && recorded.last() == QLatin1String("log:BAD HEADER \"MARKER\""));
    recorded.removeLast();
}

// Collects bytes over as many reads as one frame needs, since the decoder outlives the single
// poll. It is meant for one expected frame: bytes read beyond it are dropped together with the
// decoder.
QString TestLocalServer::receive(QLocalSocket *socket)
{
    frame::Decoder decoder;
    QString text;
    if (!QTest::qWaitFor([&] {
            decoder.append(socket->readAll());
            return decoder.next(&text) == frame::Decoder::Result::Message;
        }))
        qWarning() << "no frame received";
    return text;
}

void TestLocalServer::dispatch_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("GETVERSION") << "GETVERSION" << QStringList{"signalGetVersion"};
    QTest::newRow("UPDATE") << "UPDATE" << QStringList{"signalUpdate"};
    QTest::newRow("CANCELDOWNLOAD") << "CANCELDOWNLOAD" << QStringList{"signalCancelDownload"};
    QTest::newRow("COMPLETEUPDATE") << "COMPLETEUPDATE" << QStringList{"signalCompleteUpdate"};
    QTest::newRow("LOGIN") << "LOGIN" << QStringList{"signalLogin"};
    QTest::newRow("LOGOUT") << "LOGOUT" << QStringList{"signalLogout"};
    QTest::newRow("extra argument is ignored") << "LOGIN|now" << QStringList{"signalLogin"};
    QTest::newRow("lower case") << "login" << QStringList{"log:BAD HEADER \"login\""};
    // The expected value is the hex of the argument's own characters, so the server must hand the
    // argument on as it was sent, without decoding it.
    QTest::newRow("CHECKUID, one argument")
        << "CHECKUID|dXNlcjpwYXNz" << QStringList{"signalCheckUID:" + QByteArray("dXNlcjpwYXNz").toHex()};
    // Empty parts between separators do not count: "CHECKUID||x" has one argument, and "CHECKUID|"
    // further down has none and is refused.
    QTest::newRow("CHECKUID, doubled separators")
        << "CHECKUID||dXNlcjpwYXNz" << QStringList{"signalCheckUID:" + QByteArray("dXNlcjpwYXNz").toHex()};
    QTest::newRow("CHECKUID, non-ASCII argument as UTF-8")
        << QStringLiteral("CHECKUID|ид") << QStringList{"signalCheckUID:" + QStringLiteral("ид").toUtf8().toHex()};
    QTest::newRow("CHECKUID, no argument") << "CHECKUID" << QStringList{"log:BAD HEADER \"CHECKUID\""};
    QTest::newRow("CHECKUID, trailing separator") << "CHECKUID|" << QStringList{"log:BAD HEADER \"CHECKUID\""};
    QTest::newRow("CHECKUID, two arguments") << "CHECKUID|a|b" << QStringList{"log:BAD HEADER \"CHECKUID\""};
    // With no non-empty part there is not even a header to name, so the log says BAD MESSAGE and
    // not BAD HEADER.
    QTest::newRow("only separators") << "|||" << QStringList{"log:BAD MESSAGE"};
    QTest::newRow("empty text") << "" << QStringList{"log:BAD MESSAGE"};
    // The header has to appear quoted and escaped, so the line feed shows as a backslash and an n
    // and the text stays within one log entry.
    QTest::newRow("line feed cannot forge a log line")
        << "X\nDNSSNIFFERUDP: CREATE" << QStringList{"log:BAD HEADER \"X\\nDNSSNIFFERUDP: CREATE\""};
}

void TestLocalServer::dispatch()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    createServer();
    QLocalSocket *client = connectClient();
    // Drops the signalGetVersion caused by connecting, which would otherwise stand before the
    // expected entries.
    recorded.clear();
    client->write(frame::encode(text) + frame::encode(QStringLiteral("MARKER")));
    waitForMarker();
    QCOMPARE(recorded, expected);
}

void TestLocalServer::framesOfOneReadAreAllDispatchedInOrder()
{
    createServer();
    QLocalSocket *client = connectClient();
    recorded.clear();
    // One write puts all frames into the stream together. The raw bytes in the middle have a
    // length prefix of 4 followed by exactly four bytes that are no valid text. Because the prefix
    // is right, the decoder can skip them, and UPDATE behind them must still be dispatched.
    client->write(frame::encode(QStringLiteral("LOGOUT")) + frame::encode(QStringLiteral("LOGIN")) +
                  QByteArray::fromHex("0004ffffffff") + frame::encode(QStringLiteral("UPDATE")) +
                  frame::encode(QStringLiteral("MARKER")));
    waitForMarker();
    QCOMPARE(recorded, (QStringList{"signalLogout", "signalLogin", "log:BAD MESSAGE", "signalUpdate"}));
}

void TestLocalServer::frameSplitOverWritesIsDispatchedOnce()
{
    createServer();
    QLocalSocket *client = connectClient();
    recorded.clear();
    const QByteArray bytes = frame::encode(QStringLiteral("LOGIN")) + frame::encode(QStringLiteral("MARKER"));
    // Pieces ending inside the length prefix, inside the text length, inside the text, and at the frame's end.
    int start = 0;
    // The LOGIN frame has 16 bytes: 2 for the length prefix, 4 for the text length and 5 letters
    // of 2 bytes each. The cut at 9 falls in the middle of the second letter.
    for (const int end : {1, 5, 9, 16}) {
        client->write(bytes.mid(start, end - start));
        client->waitForBytesWritten(1000);
        // Lets the server read the piece before the next one is written; otherwise the pieces
        // could arrive joined and the split would not be tested.
        QCoreApplication::processEvents();
        start = end;
    }
    client->write(bytes.mid(start));
    waitForMarker();
    QCOMPARE(recorded, QStringList{"signalLogin"});
}

void TestLocalServer::framesArrivingWhileAHandlerWaitsAreDispatchedAfterIt()
{
    createServer();
    QLocalSocket *client = connectClient();
    recorded.clear();
    // The handler waits in a nested event loop, as the device registration does for its web replies, until
    // the next frames have reached the server's connection.
    connect(server, &LocalServer::signalLogin, this, [this, client] {
        // This slot was connected after the recording lambda, and Qt calls slots in the order of
        // connection, so "signalLogin" is already recorded when the wait begins.
        client->write(frame::encode(QStringLiteral("LOGOUT")) + frame::encode(QStringLiteral("MARKER")));
        QEventLoop loop;
        QTimer poll;
        int polls = 0;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            const auto connections = server->findChildren<QLocalSocket *>();
            // Bytes waiting unread on the server's end show that the frames have arrived while the
            // handler is still running. If they were dispatched during the wait instead,
            // signalLogout would come before "handler returned" and the comparison would fail. The
            // limit of 500 polls at 10 ms ends the wait after about five seconds.
            if (++polls > 500 || (!connections.isEmpty() && connections.last()->bytesAvailable() > 0))
                loop.quit();
        });
        poll.start(10);
        loop.exec();
        recorded << "handler returned";
    });
    client->write(frame::encode(QStringLiteral("LOGIN")));
    waitForMarker();
    QCOMPARE(recorded, (QStringList{"signalLogin", "handler returned", "signalLogout"}));
}

// disconnectFromServer() still sends what is waiting to be written, so the server may learn of the
// data and of the closing at nearly the same time. It has to read the rest before it gives up the
// connection.
void TestLocalServer::framesSentJustBeforeClosingAreServed()
{
    createServer();
    QLocalSocket *client = connectClient();
    recorded.clear();
    client->write(frame::encode(QStringLiteral("LOGOUT")));
    client->disconnectFromServer();
    QTRY_COMPARE(recorded, QStringList{"signalLogout"});
}

void TestLocalServer::sendingSlots_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("expected");
    QTest::newRow("versions") << "slotVersions"
                              << "VERSIONS|0.1.0|0.2.0|1";
    QTest::newRow("downloaded") << "slotDownloadedSuccess"
                                << "DOWNLOADEDSUCCESS";
    QTest::newRow("download failed") << "slotDownloadedWrong"
                                     << "DOWNLOADEDWRONG";
    QTest::newRow("progress") << "slotDownloadProgress"
                              << "PERCENT|42";
    QTest::newRow("network status") << "slotStatusCheckNetwork"
                                    << "STATUSCHECKNETWORK|2";
    QTest::newRow("registration status") << "slotStatusCheckUID"
                                         << "STATUSCHECKUID|1";
}

void TestLocalServer::sendingSlots()
{
    QFETCH(QString, slot);
    QFETCH(QString, expected);
    createServer();
    QLocalSocket *client = connectClient();
    // A new data row needs its own branch here, since any other name ends up in the last one.
    if (slot == "slotVersions")
        server->slotVersions(QStringLiteral("0.1.0|0.2.0|1"));
    else if (slot == "slotDownloadedSuccess")
        server->slotDownloadedSuccess();
    else if (slot == "slotDownloadedWrong")
        server->slotDownloadedWrong();
    else if (slot == "slotDownloadProgress")
        server->slotDownloadProgress(QStringLiteral("42"));
    else if (slot == "slotStatusCheckNetwork")
        server->slotStatusCheckNetwork(2);
    else
        server->slotStatusCheckUID(1);
    QTRY_VERIFY(client->bytesAvailable() >= frame::encode(expected).size());
    // Comparing all bytes also catches anything extra that was sent. Nothing in this test answers
    // signalGetVersion, so the slot's frame is the only one expected.
    QCOMPARE(client->readAll(), frame::encode(expected));
}

void TestLocalServer::messageWithoutAClientIsDroppedAndLogged()
{
    createServer();
    server->slotStatusCheckNetwork(1);
    // The log line is written within the slot call, so no wait is needed.
    QCOMPARE(recorded, QStringList{"log:Client unavailable."});

    QLocalSocket *client = connectClient();
    recorded.clear();
    client->disconnectFromServer();
    // The server's end of the connection deletes itself once it has seen the peer go.
    QTRY_VERIFY(server->findChildren<QLocalSocket *>().isEmpty());
    server->slotStatusCheckNetwork(2);
    QCOMPARE(recorded, QStringList{"log:Client unavailable."});

    // Nothing was kept for a later client.
    QLocalSocket *later = connectClient();
    server->slotStatusCheckNetwork(0);
    QCOMPARE(receive(later), QStringLiteral("STATUSCHECKNETWORK|0"));
    QCOMPARE(later->bytesAvailable(), 0);
}

void TestLocalServer::secondClientTakesOverAndTheFirstIsNoLongerRead()
{
    createServer();
    QLocalSocket *first = connectClient();
    QLocalSocket *second = connectClient();
    recorded.clear();
    first->write(frame::encode(QStringLiteral("LOGOUT")));
    // The first client's frame is on its way before the second one's marker is sent, so that a
    // server still reading the first would have its chance to record signalLogout.
    first->waitForBytesWritten(1000);
    second->write(frame::encode(QStringLiteral("LOGIN")) + frame::encode(QStringLiteral("MARKER")));
    waitForMarker();
    QCOMPARE(recorded, QStringList{"signalLogin"});

    server->slotStatusCheckUID(1);
    QCOMPARE(receive(second), QStringLiteral("STATUSCHECKUID|1"));
    QCOMPARE(first->bytesAvailable(), 0);

    // The first one going away leaves the second one served.
    first->disconnectFromServer();
    // The replaced connection stays open on the server's side until its peer leaves; then only the
    // second one's end is left.
    QTRY_COMPARE(server->findChildren<QLocalSocket *>().size(), 1);
    server->slotStatusCheckUID(0);
    QCOMPARE(receive(second), QStringLiteral("STATUSCHECKUID|0"));
    QVERIFY(!recorded.contains("log:Client unavailable."));
}

void TestLocalServer::staleSocketFileDoesNotPreventTheStart()
{
    // A killed service leaves its socket file behind: bound, never listened on, nobody behind it.
    const QByteArray path = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + socketName);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    // bind() creates the file and fails if the path is taken, so no earlier server may still hold
    // it. Closing the descriptor does not remove the file, which is what makes it stale.
    QCOMPARE(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);
    QVERIFY(QFile::exists(QString::fromLocal8Bit(path)));

    createServer();
    QLocalSocket *client = connectClient();
    QCOMPARE(client->state(), QLocalSocket::ConnectedState);
}

void TestLocalServer::failedListenIsLogged()
{
    createServer(QStringLiteral("/nonexistent-directory/socket"));
    QCOMPARE(recorded.size(), 1);
    QVERIFY2(recorded.first().startsWith("log:Unable to start server:"), qPrintable(recorded.first()));
    // A server that could not listen must remain usable: sending behaves as it does with no client
    // connected.
    server->slotDownloadedWrong();
    QCOMPARE(recorded.last(), QStringLiteral("log:Client unavailable."));
}

// Qt's server closes itself and removes its socket file when an accept fails; until the service listens again
// any local user could bind the path and receive the desktop program's credentials.
void TestLocalServer::stoppedServerListensAgainAndReclaimsItsPath()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Write access for all lets the other user's process bind a socket in here later.
    QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 01777) == 0); // as /tmp
    const QString path = dir.filePath(QStringLiteral("control"));
    // The directory is moved to this sibling name and back. It must be back at the end, because
    // QTemporaryDir removes it under its original name.
    const QString away = dir.path() + QStringLiteral(".away");
    createServer(path);
    QLocalSocket *desktop = connectClient(path);
    QCOMPARE(desktop->state(), QLocalSocket::ConnectedState);
    recorded.clear();

    {
        // The accept fails with EMFILE; listening again fails too while the directory is gone.
        DescriptorsExhausted exhausted;
        QVERIFY(exhausted.fillers.size() > 2);
        exhausted.release(2); // for the child's pipe
        ChildProcess peer(
            0, [&] { return connectUnix(path) >= 0 ? '1' : '0'; }, exhausted.fillers);
        QCOMPARE(peer.result(), '1');
        // Takes up the descriptors that have become free since the release, so that the accept
        // finds none left.
        exhausted.fill();
        // With the directory gone, the path cannot be bound, so listening again fails as well.
        QVERIFY(QDir().rename(dir.path(), away));
        QTRY_VERIFY(recorded.filter(QStringLiteral("Unable to listen again")).size() == 1);
        QVERIFY2(recorded.first().startsWith(QStringLiteral("log:Stopped listening")), qPrintable(recorded.join('\n')));
    }
    // Meanwhile another user has bound the path (the directory moved before Qt removed the socket file).
    QFile::remove(away + QStringLiteral("/control"));
    // The socket is bound under the away name, and its file moves along with the directory. When
    // the directory reappears, the server's path is therefore already occupied by a listening
    // socket of another user, with no gap in which the server could come first.
    ChildProcess squatter(ChildProcess::nobody, [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(away + QStringLiteral("/control")).constData(),
                 sizeof address.sun_path);
        return bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 5) == 0 ? '1' : '0';
    });
    QCOMPARE(squatter.result(), '1');
    QVERIFY(QDir().rename(away, dir.path()));
    // The server retries on its own schedule, hence the long limit.
    QTRY_VERIFY_WITH_TIMEOUT(recorded.contains(QStringLiteral("log:Listening again")), 30000);
    QCOMPARE(recorded.filter(QStringLiteral("Unable to listen again")).size(), 1); // the retries are quiet

    // The struct keyword is needed because there is also a function called stat.
    struct stat status
    {
    };
    QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
    // The file now belongs to root, so the squatter's socket has been replaced and not merely
    // connected to.
    QCOMPARE(status.st_uid, uid_t(0));
    QLocalSocket *next = connectClient(path);
    QCOMPARE(next->state(), QLocalSocket::ConnectedState);
    // The list has not been cleared since before the outage, so this count covers all of it. Had
    // the squatter taken the connection, it would be 0.
    QCOMPARE(recorded.count(QStringLiteral("signalGetVersion")), 1); // the service accepted it, not the squatter
    // The connection of before was never affected; it is no longer the client, but it was kept open.
    QCOMPARE(desktop->state(), QLocalSocket::ConnectedState);
    recorded.clear();
    next->write(frame::encode(QStringLiteral("LOGIN")) + frame::encode(QStringLiteral("MARKER")));
    waitForMarker();
    QCOMPARE(recorded, QStringList{"signalLogin"});
}

// Any local user can connect as often as she likes; the log, which is uploaded, gets a line per user and
// interval and a count of the rest.
void TestLocalServer::refusalsAreLoggedOncePerUserAndInterval()
{
    // The summary pattern below contains "3 s" literally, so the two must be changed together.
    constexpr int intervalMs = 3000;
    constexpr int attempts = 40;
    createServer();
    server->setLogInterval(intervalMs);
    const QString path = QDir::tempPath() + QLatin1Char('/') + socketName;
    QElapsedTimer clock;
    clock.start();
    // Runs in the child processes and reports back through a single character. Each attempt waits
    // in read() for the server to close before the next one starts, so one user's refusals come
    // one after another. read() gives 0 for an orderly close and -1 for a reset; both count as
    // refused.
    const auto flood = [&] {
        int closed = 0;
        for (int i = 0; i < attempts; ++i) {
            const int fd = connectUnix(path);
            char byte;
            if (fd >= 0 && read(fd, &byte, 1) <= 0) // the service closes a refused connection at once
                ++closed;
            close(fd);
        }
        return closed == attempts ? '1' : '0';
    };
    ChildProcess nobodyPeer(ChildProcess::nobody, flood);
    ChildProcess otherPeer(4242, flood); // a uid without an account
    QCOMPARE(nobodyPeer.result(), '1');
    QCOMPARE(otherPeer.result(), '1');
    // Taken after both children have finished, so it covers both floods and can be used for the
    // limit on the number of lines.
    const qint64 floodMs = clock.elapsed();

    // Every refusal is accounted for: in a line of its own or in a count.
    const QRegularExpression summary(
        QStringLiteral("^log:Connection refused: user (\\S+) \\(uid (\\d+)\\), (\\d+) more "
                       "times within 3 s$"));
    // Adds 1 for a refusal logged by itself and the stated number for a summary. If the 40
    // attempts of a user fall into one interval, that is one line plus "39 more times", which
    // makes 40.
    const auto accounted = [&](uid_t uid) {
        int total = 0;
        for (const QString &line : qAsConst(recorded)) {
            if (line.startsWith(QStringLiteral("log:Connection refused: user %1 (uid %2, pid ")
                                    .arg(permittedusers::userName(uid))
                                    .arg(uid)))
                ++total;
            const QRegularExpressionMatch match = summary.match(line);
            if (match.hasMatch() && match.captured(2).toUInt() == uid)
                total += match.captured(3).toInt();
        }
        return total;
    };
    // The last summary can only come when its interval has ended, which may be after the flood, so
    // the sum is polled.
    QTRY_COMPARE_WITH_TIMEOUT(accounted(ChildProcess::nobody), attempts, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(accounted(4242), attempts, 30000);
    const int lines = recorded.filter(QStringLiteral("log:Connection refused: user")).size();
    // Each of the two users may have two lines plus one for each full interval the flood lasted. A
    // flood of 500 ms allows 2 * (2 + 0) = 4 lines, one of 4000 ms allows 2 * (2 + 1) = 6. The
    // division drops the remainder.
    QVERIFY2(lines <= 2 * (2 + floodMs / intervalMs), qPrintable(recorded.join('\n')));
    QVERIFY(recorded.filter(summary).size() >= 1);
}

// Provides a QCoreApplication, whose event loop the sockets and timers need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestLocalServer)
#include "tst_localserver.moc"
