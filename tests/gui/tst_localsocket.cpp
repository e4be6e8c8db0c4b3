/*
 * Runs LocalSocket against a server in the same process, or against a forked one under another
 * user, and checks what it emits, logs and sends. Signals and SOCKET log lines land in one list,
 * recorded, so their order relative to each other can be compared. Most tests start with
 * connectClient(), which empties that list once the connection stands, then write frames to the
 * server's end or call the client's slots. Incoming frames are followed by a marker frame, so a
 * test knows when to look. Client and server are made anew for each test and deleted in cleanup().
 */
#include "framecodec.h"
#include "localsocket.h"
#include "sandboxguard.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QtTest>

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A bare name, which Qt on Unix places in QDir::tempPath(); the foreign server test builds the
// same path by hand.
const QString socketName = QStringLiteral("tst-localsocket");
// Short, so that the retries come quickly; the waits for them stay long, for a busy machine.
constexpr int reconnectMs = 300;

// The client's log lines in the SOCKET category, as "log:" + text, among the signals it emits.
QStringList *socketLog = nullptr;
QtMessageHandler previousHandler = nullptr;

// Sees each message of the process but records only those of the SOCKET category, then passes
// every one on, so the normal test output stays complete. The category is compared by its text,
// not by pointer.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (socketLog && context.category && QByteArray(context.category) == "SOCKET")
        socketLog->append(QStringLiteral("log:") + message);
    previousHandler(type, context, message);
}

// Listens as another user (nobody) at the client's socket path, sends a message as the service would,
// reads every connection to its end and reports on the pipe how many bytes the client sent in all.
pid_t startForeignServer(const QString &path, int connections, int reportFd)
{
    // Path and greeting are encoded before the fork, so the child finds the bytes ready made.
    const QByteArray socketPath = QFile::encodeName(path);
    const QByteArray greeting = frame::encode(QStringLiteral("STATUSCHECKUID|1"));
    const pid_t pid = fork();
    // The child gives up its group before its user, because once it is no longer root it may not
    // change the group. It does both before bind(), so the listening socket carries uid 65534 as
    // its peer credentials.
    if (pid != 0)
        return pid;
    // The child: plain system calls only.
    if (setgid(65534) != 0 || setuid(65534) != 0)
        _exit(2);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
        _exit(3);
    // Sent only once listen() has succeeded. The test blocks on this byte before it starts the
    // client, so the first attempt cannot come too early.
    if (write(reportFd, "L", 1) != 1)
        _exit(4);
    long received = 0;
    for (int i = 0; i < connections; ++i) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            _exit(5);
        // The client may have hung up already.
        send(connection, greeting.constData(), size_t(greeting.size()), MSG_NOSIGNAL);
        char buffer[256];
        pollfd readable{connection, POLLIN, 0};
        // Waits at most 30 seconds for each read, so a client that neither sends nor hangs up
        // cannot hold the child for good. A read of 0 is the client's hang-up.
        while (poll(&readable, 1, 30000) > 0) {
            const ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received += n;
        }
        close(connection);
    }
    // One total for all connections, written after the last has closed; "0" therefore means that
    // none of them carried a byte.
    const QByteArray report = QByteArray::number(qlonglong(received));
    if (write(reportFd, report.constData(), size_t(report.size())) < 0)
        _exit(6);
    _exit(0);
}
} // namespace

// The client against a QLocalServer of the test, which stands in for the service (the test runs as root).
class TestLocalSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dispatch_data();
    void dispatch();
    void frameSplitAcrossTwoReadsIsDispatchedOnce();
    void malformedFrameIsSkippedAndTheNextOneRead();
    void commands_data();
    void commands();
    void commandWhileDisconnectedIsDropped();
    void noAttemptWhileConnected();
    void outageIsLoggedOnceWhileErrorsRepeat();
    void serverOfAnotherUserIsRefusedAndGetsNothing();

private:
    void createClient();
    void listen();
    // Connects the client to the test's server; returns the server's end.
    QLocalSocket *connectClient();
    void waitForMarker();
    QString receive(QLocalSocket *peer);

    // Null between tests. connectClient() makes a client only when this is null, so a test may
    // create one earlier and keep it.
    LocalSocket *client = nullptr;
    QLocalServer *server = nullptr;
    // The client's signals by name and its log lines as "log:" + text, in order.
    QStringList recorded;
    QStringList logLines() const;
    QStringList signalsOnly() const;
};

QStringList TestLocalSocket::logLines() const
{
    QStringList lines;
    for (const QString &event : recorded)
        if (event.startsWith(QLatin1String("log:")))
            lines << event.mid(4);
    return lines;
}

QStringList TestLocalSocket::signalsOnly() const
{
    QStringList names;
    for (const QString &event : recorded)
        if (!event.startsWith(QLatin1String("log:")))
            names << event;
    return names;
}

void TestLocalSocket::initTestCase()
{
    REQUIRE_SANDBOX(); // the socket lives in the sandbox's private /tmp
    // The handler writes into this object's list from here on; init() only empties the list and
    // never replaces it.
    socketLog = &recorded;
    previousHandler = qInstallMessageHandler(recordLog);
}

void TestLocalSocket::init()
{
    recorded.clear();
}

void TestLocalSocket::cleanup()
{
    // The client goes first, so it does not see the server vanish and start logging and retrying.
    // Deleting the server also deletes the sockets it handed out, which are its children; tests
    // must not delete their peer themselves.
    delete client;
    client = nullptr;
    delete server;
    server = nullptr;
    // Clears the socket file for the next test, also when this one made no server.
    QLocalServer::removeServer(socketName);
}

// Only builds the client and hooks up the recording; nothing connects until slotConnectToServer()
// is called. Arguments are added to the signal's name, so "PERCENT|57" arriving shows up as
// "percent:57".
void TestLocalSocket::createClient()
{
    client = new LocalSocket(socketName, reconnectMs, nullptr);
    connect(client, &LocalSocket::signalVersions, this, [this](const QString &v) { recorded << "versions:" + v; });
    connect(client, &LocalSocket::signalDownloadedSuccess, this, [this] { recorded << "downloadedSuccess"; });
    connect(client, &LocalSocket::signalDownloadedWrong, this, [this] { recorded << "downloadedWrong"; });
    connect(client, &LocalSocket::signalDownloadProgress, this,
            [this](const QString &percent) { recorded << "percent:" + percent; });
    connect(client, &LocalSocket::signalStatusCheckNetwork, this,
            [this](quint8 code) { recorded << "network:" + QString::number(code); });
    connect(client, &LocalSocket::signalStatusCheckUID, this,
            [this](quint8 code) { recorded << "uid:" + QString::number(code); });
    connect(client, &LocalSocket::signalSuccessConnection, this, [this] { recorded << "success"; });
    connect(client, &LocalSocket::signalErrorConnection, this, [this] { recorded << "error"; });
}

void TestLocalSocket::listen()
{
    server = new QLocalServer;
    // A socket file left at this path would make listen() fail with the address in use.
    QLocalServer::removeServer(socketName);
    QVERIFY(server->listen(socketName));
}

// The server must listen before the client is told to connect, otherwise the first attempt fails
// and a retry is needed. Then both ends are awaited: the server's by waitForNewConnection(), the
// client's by running the event loop until it reports itself connected. Timeouts only warn here.
QLocalSocket *TestLocalSocket::connectClient()
{
    listen();
    if (!client)
        createClient();
    client->slotConnectToServer();
    if (!server->waitForNewConnection(10000))
        qWarning() << "the client did not connect";
    QLocalSocket *peer = server->nextPendingConnection();
    if (!QTest::qWaitFor([this] { return client->isConnected(); }, 10000))
        qWarning() << "the client did not take the connection";
    // Drops the "success" signal and the "Connected" line, so tests compare only what happens
    // after the connection.
    recorded.clear();
    return peer;
}

// A marker frame sent after the frames under test: once it is dispatched, everything before it has been.
void TestLocalSocket::waitForMarker()
{
    // MARKER is no header the client knows, so it turns up as a log line and emits no signal.
    const QString marker = QStringLiteral("log:BAD HEADER \"MARKER\"");
    QTRY_VERIFY(recorded.contains(marker));
    // The marker has to be last, and is then removed, so that callers can compare the whole list
    // with what they expect. A failed check returns from this helper only; the caller runs on.
    QCOMPARE(recorded.last(), marker);
    recorded.removeLast();
}

// Returns the first whole frame the client sent. The decoder lives across the polls, so a frame
// arriving in parts is put together. After 10 seconds without one the text stays empty, and the
// caller's comparison fails.
QString TestLocalSocket::receive(QLocalSocket *peer)
{
    frame::Decoder decoder;
    QString text;
    if (!QTest::qWaitFor(
            [&] {
                decoder.append(peer->readAll());
                return decoder.next(&text) == frame::Decoder::Result::Message;
            },
            10000))
        qWarning() << "no frame received";
    return text;
}

void TestLocalSocket::dispatch_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    // Each argument comes out followed by a separator, so three arguments end in "1|".
    QTest::newRow("VERSIONS") << "VERSIONS|0.1.0|0.2.0|1" << QStringList{"versions:0.1.0|0.2.0|1|"};
    // Empty fields are dropped: the doubled separator and the trailing one leave 0.1.0 as the only
    // argument.
    QTest::newRow("VERSIONS, doubled separators") << "VERSIONS||0.1.0|" << QStringList{"versions:0.1.0|"};
    QTest::newRow("VERSIONS, no arguments") << "VERSIONS" << QStringList{"versions:"};
    QTest::newRow("DOWNLOADEDSUCCESS") << "DOWNLOADEDSUCCESS" << QStringList{"downloadedSuccess"};
    QTest::newRow("DOWNLOADEDWRONG, extra field") << "DOWNLOADEDWRONG|x" << QStringList{"downloadedWrong"};
    QTest::newRow("PERCENT") << "PERCENT|57" << QStringList{"percent:57"};
    QTest::newRow("PERCENT, no argument") << "PERCENT" << QStringList{"log:BAD HEADER \"PERCENT\""};
    QTest::newRow("PERCENT, two arguments") << "PERCENT|5|7" << QStringList{"log:BAD HEADER \"PERCENT\""};
    QTest::newRow("STATUSCHECKNETWORK") << "STATUSCHECKNETWORK|1" << QStringList{"network:1"};
    QTest::newRow("STATUSCHECKNETWORK, not a number") << "STATUSCHECKNETWORK|abc" << QStringList{"network:0"};
    // The code is passed as a quint8: 258 is 256 + 2, so 2 is left.
    QTest::newRow("STATUSCHECKNETWORK, low 8 bits") << "STATUSCHECKNETWORK|258" << QStringList{"network:2"};
    QTest::newRow("STATUSCHECKUID") << "STATUSCHECKUID|1" << QStringList{"uid:1"};
    QTest::newRow("STATUSCHECKUID, two arguments")
        << "STATUSCHECKUID|1|0" << QStringList{"log:BAD HEADER \"STATUSCHECKUID\""};
    QTest::newRow("lower case") << "versions|a" << QStringList{"log:BAD HEADER \"versions\""};
    QTest::newRow("a command of the other direction") << "LOGIN" << QStringList{"log:BAD HEADER \"LOGIN\""};
    // With the empty fields dropped there is no header to name, hence BAD MESSAGE and not BAD
    // HEADER.
    QTest::newRow("only separators") << "||" << QStringList{"log:BAD MESSAGE"};
    QTest::newRow("empty text") << "" << QStringList{"log:BAD MESSAGE"};
}

void TestLocalSocket::dispatch()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QLocalSocket *peer = connectClient();
    // Both frames go out in one write, so the client may find them in a single read and has to go
    // on after the first.
    peer->write(frame::encode(text) + frame::encode(QStringLiteral("MARKER")));
    waitForMarker();
    QCOMPARE(recorded, expected);
}

void TestLocalSocket::frameSplitAcrossTwoReadsIsDispatchedOnce()
{
    QLocalSocket *peer = connectClient();
    const QByteArray bytes = frame::encode(QStringLiteral("PERCENT|42"));
    // Cuts the frame short: going by the layout of the hand-made frames in the next test, these
    // are two bytes of body size, four of text length and one of text.
    peer->write(bytes.left(7));
    // Pushes the first piece out on its own; otherwise both writes could leave together and the
    // split would not be tested.
    QVERIFY(peer->waitForBytesWritten(5000));
    QTest::qWait(200); // time for the client to read the first piece
    // An unfinished frame must cause neither a signal nor a BAD MESSAGE line.
    QCOMPARE(recorded, QStringList());
    peer->write(bytes.mid(7) + frame::encode(QStringLiteral("MARKER")));
    waitForMarker();
    QCOMPARE(recorded, QStringList{"percent:42"});
}

void TestLocalSocket::malformedFrameIsSkippedAndTheNextOneRead()
{
    // The leading two bytes give the body's size, which is how the reader finds the next frame
    // after a bad one. The second body is 6 bytes long: its text length says 0x10, or 16, but only
    // 2 bytes follow.
    QLocalSocket *peer = connectClient();
    // A body whose text length says "null", one whose text length disagrees with the body, then good frames.
    peer->write(QByteArray::fromHex("0004ffffffff") + QByteArray::fromHex("000600000010004c") +
                frame::encode(QStringLiteral("DOWNLOADEDSUCCESS")) + frame::encode(QStringLiteral("MARKER")));
    waitForMarker();
    QCOMPARE(recorded, (QStringList{"log:BAD MESSAGE", "log:BAD MESSAGE", "downloadedSuccess"}));
}

void TestLocalSocket::commands_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QString>("expected");
    QTest::newRow("GETVERSION") << "slotGetVersion" << QByteArray() << "GETVERSION";
    QTest::newRow("UPDATE") << "slotUpdate" << QByteArray() << "UPDATE";
    QTest::newRow("COMPLETEUPDATE") << "slotCompleteUpdate" << QByteArray() << "COMPLETEUPDATE";
    QTest::newRow("CANCELDOWNLOAD") << "slotCancelDownload" << QByteArray() << "CANCELDOWNLOAD";
    QTest::newRow("LOGIN") << "slotLogin" << QByteArray() << "LOGIN";
    QTest::newRow("LOGOUT") << "slotLogout" << QByteArray() << "LOGOUT";
    QTest::newRow("CHECKUID") << "slotCheckUID" << QByteArray("dXNlcjpwYXNz") << "CHECKUID|dXNlcjpwYXNz";
    // The explicit length 9 covers 4 characters, the zero byte and 4 more; only the first 4 are
    // sent.
    QTest::newRow("CHECKUID, up to the first zero byte")
        << "slotCheckUID" << QByteArray("dXNl\0cjpw", 9) << "CHECKUID|dXNl";
}

void TestLocalSocket::commands()
{
    QFETCH(QString, slot);
    QFETCH(QByteArray, argument);
    QFETCH(QString, expected);
    QLocalSocket *peer = connectClient();
    const QByteArray name = slot.toLatin1();
    // The slots are called by name, and invokeMethod() returns false when name and argument types
    // match no slot. Only slotCheckUID is given an argument, so it needs the separate call.
    if (slot == QLatin1String("slotCheckUID"))
        QVERIFY(QMetaObject::invokeMethod(client, name.constData(), Q_ARG(QByteArray, argument)));
    else
        QVERIFY(QMetaObject::invokeMethod(client, name.constData()));
    QCOMPARE(receive(peer), expected);
}

void TestLocalSocket::commandWhileDisconnectedIsDropped()
{
    createClient();
    client->slotLogin();
    QCOMPARE(logLines(), QStringList{"Server unavailable."});
    // Not queued: a later connection does not receive it.
    QLocalSocket *peer = connectClient();
    // A second command serves as the probe: had LOGIN been kept, it would be the first frame to
    // arrive and receive() would return it in place of LOGOUT.
    client->slotLogout();
    QCOMPARE(receive(peer), QStringLiteral("LOGOUT"));
}

void TestLocalSocket::noAttemptWhileConnected()
{
    connectClient();
    client->slotConnectToServer();
    QTest::qWait(200);
    // connectClient() has already taken the first connection from the queue, so anything pending
    // now would be a second one.
    QVERIFY(!server->hasPendingConnections());
    QVERIFY(client->isConnected());
    QCOMPARE(recorded, QStringList());
}

void TestLocalSocket::outageIsLoggedOnceWhileErrorsRepeat()
{
    createClient();
    QElapsedTimer clock;
    clock.start();
    client->slotConnectToServer();
    QTRY_VERIFY(recorded.count("error") >= 1);
    // Three errors need two waits between them, 600 ms at 300 ms each. The check after this asks
    // for 2 * 300 * 4 / 5 = 480 ms, leaving room for timers that fire a little early.
    QTRY_VERIFY_WITH_TIMEOUT(recorded.count("error") >= 3, 30000);
    // The attempts come from the timer, not at once.
    QVERIFY2(clock.elapsed() >= 2 * reconnectMs * 4 / 5, qPrintable(QString::number(clock.elapsed())));
    // Three or more failed attempts, yet one line: the error signal repeats, the log does not.
    QCOMPARE(logLines(), QStringList{"The server was not found."});

    listen();
    // Nobody calls slotConnectToServer() again; the client's own retry has to find the server.
    QTRY_COMPARE_WITH_TIMEOUT(recorded.count("success"), 1, 20000);
    QVERIFY(client->isConnected());
    QCOMPARE(logLines(), (QStringList{"The server was not found.", "Connected"}));
    QLocalSocket *peer = server->nextPendingConnection();
    QVERIFY(peer);

    // The service goes away: one line for its closing, one for the attempts that find nothing.
    peer->abort();
    // This also deletes peer, a child of the server, so peer must not be used from here on.
    delete server;
    server = nullptr;
    QLocalServer::removeServer(socketName);
    QTRY_VERIFY(!client->isConnected());
    // Counted only after the client has noticed the loss, so the two further errors include
    // repeated failure and not just the closing.
    const int errorsBefore = recorded.count("error");
    QTRY_VERIFY_WITH_TIMEOUT(recorded.count("error") >= errorsBefore + 2, 30000);
    QCOMPARE(logLines(), (QStringList{"The server was not found.", "Connected", "The server is closed.",
                                      "The server was not found."}));
    QCOMPARE(recorded.count("success"), 1);
}

void TestLocalSocket::serverOfAnotherUserIsRefusedAndGetsNothing()
{
    int report[2];
    QVERIFY(pipe(report) == 0);
    const QString path = QDir::tempPath() + QLatin1Char('/') + socketName;
    const pid_t child = startForeignServer(path, 2, report[1]);
    // With the parent's copy closed, the child holds the only write end. If it dies early, read()
    // returns 0 and the test fails at once instead of blocking.
    close(report[1]);
    // A failed check returns from the middle of the test, so the clean-up hangs on the scope: the
    // child is killed and reaped, and its socket file removed.
    auto reap = qScopeGuard([&] {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(report[0]);
        QFile::remove(path);
    });
    char listening = 0;
    QCOMPARE(read(report[0], &listening, 1), ssize_t(1));

    createClient();
    client->slotConnectToServer();
    QTRY_VERIFY(recorded.count("error") >= 1);
    // Credentials offered now go nowhere; the retry is refused the same way.
    client->slotCheckUID(QByteArray("dXNlcjpwYXNz"));
    // The second error shows that a refusal does not stop the retries; it also uses up the two
    // connections after which the child reports.
    QTRY_VERIFY_WITH_TIMEOUT(recorded.count("error") >= 2, 20000);
    QVERIFY(!client->isConnected());
    QVERIFY2(!signalsOnly().contains("success"), qPrintable(signalsOnly().join(' ')));
    // Once the server has taken its two connections and gone, the attempts after find nothing to refuse.
    QCOMPARE(logLines().mid(0, 2), (QStringList{"The server is not the service: uid 65534", "Server unavailable."}));
    QVERIFY2(!logLines().contains("Connected"), qPrintable(logLines().join('\n')));

    // The child has seen both connections end without a byte.
    QByteArray received;
    // The "L" was read earlier, so what the pipe delivers next is the byte total alone.
    pollfd readable{report[0], POLLIN, 0};
    QVERIFY(poll(&readable, 1, 30000) == 1);
    char buffer[32];
    const ssize_t n = read(report[0], buffer, sizeof buffer);
    QVERIFY(n > 0);
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("0"));
}

QTEST_GUILESS_MAIN(TestLocalSocket)
#include "tst_localsocket.moc"
