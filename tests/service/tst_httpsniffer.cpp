#include "categorylog.h"
#include "childprocess.h"
#include "httpsniffer.h"
#include "sandboxguard.h"
#include "silentserver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Runs the event loop until `done` holds, checking it every millisecond (QTest::qWaitFor sleeps 10 ms between
// rounds, which would make each of a thousand requests, relayed within this process, cost several of them).
template <typename Predicate>
bool waitUntil(Predicate done, int timeoutMs = 60000)
{
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer clock;
    clock.start();
    bool result = done();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        result = done();
        if (result || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    if (!result) {
        poll.start(1);
        loop.exec();
    }
    return result;
}

QByteArray blockPageRequest(const QByteArray &hostname, int padding = 0, const QByteArray &server = "127.0.0.3")
{
    QByteArray request =
        "GET /?hostname=" + hostname + "&url=u&blockpage=" + server + " HTTP/1.1\r\n" + "Host: 127.0.0.1:13107\r\n";
    if (padding > 0)
        request += "X-Padding: " + QByteArray(padding, 'p') + "\r\n";
    return request + "\r\n";
}

// The block-page server on 127.0.0.3:80: answers every request for a hostname at once with a page that
// names it, except those whose hostname begins with "silent", which it never answers.
class BlockPageServer : public QTcpServer
{
public:
    explicit BlockPageServer(int pageSize) : padding(pageSize)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QList<QByteArray> received; // the hostname of every request, in arrival order

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = buffers[socket];
        buffer += socket->readAll();
        int end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            const int from = head.indexOf("hostname=") + 9;
            const QByteArray hostname = head.mid(from, head.indexOf('&', from) - from);
            received.append(hostname);
            if (hostname.startsWith("silent"))
                continue;
            const QByteArray page = "<html><p>" + hostname + "</p>" + QByteArray(padding, 'x') + "</html>";
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page);
        }
    }

    int padding;
    QHash<QTcpSocket *, QByteArray> buffers;
};

// A browser on a plain non-blocking socket, so that the test decides when it sends and whether it reads.
class Browser
{
public:
    explicit Browser(int receiveBuffer = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(13107);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection before the relay accepts it (or while it cannot).
        ::connect(fd, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, 10000);
    }
    ~Browser() { close(fd); }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // Queues bytes to send; push() sends as much of them as the connection takes now.
    void queue(const QByteArray &data) { unsent += data; }
    bool push()
    {
        bool progress = false;
        while (!unsent.isEmpty()) {
            const ssize_t sent = send(fd, unsent.constData(), size_t(unsent.size()), MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            unsent.remove(0, int(sent));
            progress = true;
        }
        return progress;
    }
    // Reads what has arrived; false once the relay has closed the connection.
    bool pull()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got > 0) {
                received.append(chunk, int(got));
                continue;
            }
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    // The complete answers received, in order: the hostname that a block page names, or else the status code.
    QList<QByteArray> answers()
    {
        for (;;) {
            const int headEnd = received.indexOf("\r\n\r\n", parsedUpTo);
            if (headEnd < 0)
                break;
            const int lengthAt = received.indexOf("Content-Length: ", parsedUpTo);
            const int length = received.mid(lengthAt + 16, received.indexOf("\r\n", lengthAt) - lengthAt - 16).toInt();
            if (received.size() < headEnd + 4 + length)
                break;
            const QByteArray page = received.mid(headEnd + 4, length);
            parsed.append(page.startsWith("<html><p>") ? page.mid(9, page.indexOf("</p>") - 9)
                                                       : received.mid(parsedUpTo + 9, 3)); // "HTTP/1.1 503 …"
            parsedUpTo = headEnd + 4 + length;
        }
        return parsed;
    }
    // Reset or closed by the relay, seen without reading what waits in the socket.
    bool cutOff() const
    {
        pollfd state{fd, POLLRDHUP, 0};
        return poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP | POLLRDHUP));
    }

    int fd = -1;
    QByteArray unsent;
    QByteArray received;
    int parsedUpTo = 0;
    QList<QByteArray> parsed;
};
} // namespace

// The relay on its real address against a block-page server on 127.0.0.3:80: inside the sandbox only.
class TestHTTPSniffer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void browserThatTakesNoAnswersIsHeldBack_data();
    void browserThatTakesNoAnswersIsHeldBack();
    void requestWaitsForTheBoundedQueueAtMost();
    void stalledServerHoldsBackNoOtherServer();
    void connectionsBeyondTheLimitWaitForAnIdleOneToClose();
    void browserTakingNoAnswersIsCutOff();
    void acceptsAgainAfterRunningOutOfDescriptors();

private:
    void start(const HTTPSniffer::Limits &limits, int pageSize = 64);

    HTTPSniffer *sniffer = nullptr;
    BlockPageServer *server = nullptr;
    QStringList log;
};

void TestHTTPSniffer::initTestCase()
{
    categorylog::record("HTTPSNIFFER", &log);
}

void TestHTTPSniffer::init()
{
    REQUIRE_SANDBOX();
    log.clear();
}

void TestHTTPSniffer::cleanup()
{
    delete sniffer;
    sniffer = nullptr;
    delete server;
    server = nullptr;
}

void TestHTTPSniffer::start(const HTTPSniffer::Limits &limits, int pageSize)
{
    server = new BlockPageServer(pageSize);
    QVERIFY(server->listen(QHostAddress(QStringLiteral("127.0.0.3")), 80));
    sniffer = new HTTPSniffer;
    sniffer->setLimits(limits);
    QVERIFY(log.contains(QStringLiteral("CREATE")));
}

// A browser pipelining requests without reading an answer used to have all of them read, queued and
// answered into its unread buffer: memory without bound. Each bound alone must hold it back.
void TestHTTPSniffer::browserThatTakesNoAnswersIsHeldBack_data()
{
    QTest::addColumn<int>("perBrowser");
    QTest::addColumn<int>("total");
    QTest::addColumn<qint64>("unsent");
    QTest::addColumn<bool>("silent");
    QTest::newRow("its share of the queue, the server silent") << 2 << 100000 << qint64(1) << true;
    QTest::newRow("the whole queue, the server silent") << 100000 << 2 << qint64(1) << true;
    QTest::newRow("its unsent answers, the server answering") << 100000 << 100000 << qint64(64 * 1024) << false;
}

void TestHTTPSniffer::browserThatTakesNoAnswersIsHeldBack()
{
    QFETCH(int, perBrowser);
    QFETCH(int, total);
    QFETCH(qint64, unsent);
    QFETCH(bool, silent);
    HTTPSniffer::Limits limits;
    limits.maxQueuedPerBrowser = perBrowser;
    limits.maxQueued = total;
    limits.maxUnsentPerBrowser = silent ? std::numeric_limits<qint64>::max() : unsent;
    limits.idleTimeoutMs = 600000;
    limits.answerTimeoutMs = 600000;
    start(limits, 16 * 1024);

    // 32 MB of requests, far more than the sockets' buffers hold.
    constexpr int requests = 1000;
    Browser browser(4096);
    for (int i = 0; i < requests; ++i)
        browser.queue(blockPageRequest((silent ? "silent" : "h") + QByteArray::number(i), 32 * 1024));
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    QElapsedTimer overall;
    overall.start();
    // Held back: the browser can send nothing more for a while. Unbounded, it would send everything.
    waitUntil(
        [&] {
            if (browser.push())
                sinceProgress.restart();
            return browser.unsent.isEmpty() || sinceProgress.elapsed() > 2000;
        },
        120000);
    QVERIFY2(!browser.unsent.isEmpty(), "every request was taken from a browser that reads no answer");
    QVERIFY(server->received.size() < requests);
    if (silent)
        return;

    // Nothing was lost: once the browser reads, every request is answered, in order.
    const int larger = 1 << 20;
    setsockopt(browser.fd, SOL_SOCKET, SO_RCVBUF, &larger, sizeof larger);
    QVERIFY(waitUntil(
        [&] {
            browser.push();
            browser.pull();
            return browser.answers().size() == requests;
        },
        120000));
    const QList<QByteArray> answers = browser.answers();
    for (int i = 0; i < requests; ++i)
        QCOMPARE(answers.at(i), "h" + QByteArray::number(i));
}

// Beyond the queue's bound a request is refused at once instead of waiting behind requests for a silent server.
void TestHTTPSniffer::requestWaitsForTheBoundedQueueAtMost()
{
    HTTPSniffer::Limits limits;
    limits.maxQueued = 3;
    limits.answerTimeoutMs = 3000;
    start(limits);
    Browser silent[5];
    for (int i = 0; i < 5; ++i)
        silent[i].queue(blockPageRequest("silent" + QByteArray::number(i)));
    const auto answered = [&](const QByteArray &answer) {
        int count = 0;
        for (Browser &browser : silent) {
            browser.push();
            browser.pull();
            count += browser.answers().count(answer);
        }
        return count;
    };
    QVERIFY(waitUntil([&] { return answered("503") == 2; }, 60000));
    Browser healthy;
    healthy.queue(blockPageRequest("healthy"));
    QVERIFY(waitUntil(
        [&] {
            healthy.push();
            healthy.pull();
            return !healthy.answers().isEmpty();
        },
        60000));
    QCOMPARE(healthy.answers(), QList<QByteArray>{"503"});

    // Once a silent request has been cut short, there is room, and the two queued behind it are answered too.
    QVERIFY(waitUntil([&] { return answered("504") >= 1; }, 60000));
    healthy.queue(blockPageRequest("healthy"));
    QVERIFY(waitUntil(
        [&] {
            healthy.push();
            healthy.pull();
            return healthy.answers().size() == 2;
        },
        60000));
    QCOMPARE(healthy.answers().last(), "healthy");
    // The two queued behind the first for the same silent server were not sent: it had just failed them.
    QCOMPARE(server->received.size(), 2);
    QCOMPARE(answered("504"), 3);
}

// A server that takes the connection and never answers costs the answer time limit once, not once for every
// request queued for it: a healthy block page behind five such requests used to wait five times the limit.
void TestHTTPSniffer::stalledServerHoldsBackNoOtherServer()
{
    HTTPSniffer::Limits limits;
    limits.answerTimeoutMs = 2000;
    start(limits);
    SilentServer stalled;
    QVERIFY(stalled.listen(QHostAddress(QStringLiteral("127.0.0.6")), 80));
    Browser waiting[5];
    for (int i = 0; i < 5; ++i) {
        waiting[i].queue(blockPageRequest("s" + QByteArray::number(i), 0, "127.0.0.6"));
        waiting[i].push();
    }
    QVERIFY(waitUntil([&] { return stalled.accepted == 1; }));
    Browser healthy;
    healthy.queue(blockPageRequest("healthy"));
    healthy.push();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(waitUntil([&] {
        healthy.pull();
        return !healthy.answers().isEmpty();
    }));
    qInfo() << "the healthy page came after" << clock.elapsed() << "ms";
    QCOMPARE(healthy.answers(), QList<QByteArray>{"healthy"});
    for (Browser &browser : waiting) {
        QVERIFY(waitUntil([&] {
            browser.pull();
            return !browser.answers().isEmpty();
        }));
        QCOMPARE(browser.answers(), QList<QByteArray>{"504"});
    }
    QCOMPARE(stalled.accepted, 1);
    // Asked again once its failure is over: a later request is sent, not refused.
    Browser later;
    later.queue(blockPageRequest("later", 0, "127.0.0.6"));
    later.push();
    QVERIFY(waitUntil([&] { return stalled.accepted == 2; }));
}

void TestHTTPSniffer::connectionsBeyondTheLimitWaitForAnIdleOneToClose()
{
    HTTPSniffer::Limits limits;
    limits.maxConnections = 3;
    limits.idleTimeoutMs = 1000;
    start(limits);
    Browser idle[3];
    // Accepted: the relay closes each once it has been idle.
    Browser late;
    late.queue(blockPageRequest("late"));
    late.push();
    bool answeredWhileFull = false;
    QVERIFY(waitUntil(
        [&] {
            bool allOpen = true;
            for (Browser &browser : idle)
                allOpen = browser.pull() && allOpen;
            late.pull();
            answeredWhileFull = answeredWhileFull || (allOpen && !late.answers().isEmpty());
            return !allOpen && !late.answers().isEmpty();
        },
        60000));
    QVERIFY2(!answeredWhileFull, "a connection beyond the limit was served");
    QCOMPARE(late.answers(), QList<QByteArray>{"late"});
    QVERIFY(waitUntil(
        [&] {
            for (Browser &browser : idle) {
                if (browser.pull())
                    return false;
            }
            return true;
        },
        60000));
}

// Closing gracefully would wait for a browser that takes nothing, and keep its descriptor, for ever.
void TestHTTPSniffer::browserTakingNoAnswersIsCutOff()
{
    HTTPSniffer::Limits limits;
    limits.idleTimeoutMs = 1000;
    limits.maxUnsentPerBrowser = 16 * 1024;
    start(limits, 256 * 1024);
    Browser browser(4096);
    for (int i = 0; i < 100; ++i)
        browser.queue(blockPageRequest("h" + QByteArray::number(i)));
    QVERIFY(waitUntil(
        [&] {
            browser.push();
            return browser.cutOff();
        },
        60000));
    QVERIFY(server->received.size() < 100);
}

// Qt stops accepting for good after a failed accept (no descriptor left); the relay must take connections
// again once descriptors are free.
void TestHTTPSniffer::acceptsAgainAfterRunningOutOfDescriptors()
{
    start(HTTPSniffer::Limits());
    const QString failed = QStringLiteral("Accepting a browser connection failed");
    std::unique_ptr<Browser> browser;
    {
        DescriptorsExhausted exhausted;
        exhausted.release(1);
        browser = std::make_unique<Browser>();
        browser->queue(blockPageRequest("after"));
        browser->push();
        QVERIFY(waitUntil([&] { return !log.filter(failed).isEmpty(); }));
        QTest::qWait(2 * HTTPSniffer::acceptRetryMs); // the retries meanwhile fail too, and are not logged
    }
    QVERIFY(waitUntil(
        [&] {
            browser->pull();
            return !browser->answers().isEmpty();
        },
        30000));
    QCOMPARE(browser->answers(), QList<QByteArray>{"after"});
    QCOMPARE(log.filter(failed).size(), 1);
}

QTEST_GUILESS_MAIN(TestHTTPSniffer)
#include "tst_httpsniffer.moc"
