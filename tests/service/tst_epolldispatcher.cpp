/*
 * Runs EpollDispatcher as the event dispatcher of a real QThread and checks posted events, timers,
 * socket notifiers, nested loops, processEvents() results and shutdown. init() installs the
 * dispatcher before the thread starts, and run() executes a function inside that thread while the
 * test waits for it. Slots in the thread report through atomic counters, which the test polls with
 * the QTRY macros, since it cannot know when the loop gets round to them. Plain members such as
 * the log are copied out through run() instead. cleanup() deletes the context in its own thread,
 * then ends the thread, and closes the descriptors last.
 */
#include "epolldispatcher.h"

#include <QAbstractEventDispatcher>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Counts what reaches it, from whichever thread it lives in.
class Probe : public QObject
{
public:
    // Atomic because the handlers run in the thread the probe lives in while the test's thread
    // polls the values.
    std::atomic<int> userEvents{0};
    std::atomic<int> timerEvents{0};
    std::atomic<QThread *> timerThread{nullptr};
    // Optional and not owned: the destructor writes through it, so the target must outlive the
    // probe. Null leaves the deletion unrecorded.
    std::atomic<QThread *> *destroyedIn = nullptr;

    ~Probe() override
    {
        if (destroyedIn)
            *destroyedIn = QThread::currentThread();
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User) {
            ++userEvents;
            return true;
        }
        // QObject::event() turns timer events into timerEvent() calls and carries out deferred
        // deletes, so swallowing other types here would silence both.
        return QObject::event(e);
    }

    // Timer ids are not told apart: a probe with two timers counts the shots of both together.
    void timerEvent(QTimerEvent *) override
    {
        ++timerEvents;
        timerThread = QThread::currentThread();
    }
};

// A connected TCP pair on loopback, for urgent data.
bool tcpPair(int &client, int &server)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind() picks a free one and getsockname() writes it back into the same
    // structure, ready for connect().
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    // This blocking connect completes against the listener's backlog of 1, before accept4() runs,
    // which is why one thread can set up both ends.
    ok = ok && client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // The listener has done its work once the pair exists. On success the caller owns both
    // remaining descriptors and must close them.
    if (listener >= 0)
        close(listener);
    return ok && server >= 0;
}

// What notifierActivates() watches and how that becomes ready; the kind decides the descriptor,
// the notifier type and the trigger.
enum class Kind
{
    EventfdRead,
    PipeRead,
    PipeWrite,
    PipeHangUp,
    RegularFile,
    UrgentData,
};

// What the first timer's slot does, on its first shot, to the other timer or to itself.
enum class Change
{
    Stop,
    Delete,
    RestartLater,
    RestartItself,
};

// How the notifier activated first takes the other one out of action before its turn comes.
enum class Removal
{
    Delete,
    Disable,
    DeleteAndReuseNumber,
};

// What is pending when processEventsReportsWork() makes the one call whose result it checks.
enum class Setup
{
    Nothing,
    ReadyNotifier,
    WakeUp,
    ZeroTimer,
    Timer,
};
} // namespace

// Test data columns store their values in QVariant, so each type used in addColumn() and QFETCH()
// has to be known to Qt's meta-type system.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Removal)
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(QEventLoop::ProcessEventsFlags)

// Each test runs a fresh thread with the dispatcher; what it builds there are children of `context`.
class TestEpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void postsFromAnotherThreadWakeTheBlockedLoop();
    void timersFire_data();
    void timersFire();
    void timerChangedByAnotherTimersEvent_data();
    void timerChangedByAnotherTimersEvent();
    void lateTimerFiresOnceAndRestartsFromNow();
    void timersFollowTheirObjectAcrossThreads();
    void notifierActivates_data();
    void notifierActivates();
    void notifiersOnOneDescriptorCombine();
    void nestedLoopTakesOverTheRestOfTheWait();
    void timerIsNotReenteredFromANestedLoop();
    void notifierRemovedDuringTheSameWaitIsNotActivated_data();
    void notifierRemovedDuringTheSameWaitIsNotActivated();
    void processEventsReportsWork_data();
    void processEventsReportsWork();
    void udpDatagramsRoundTrip();
    void tcpEchoInTheThread();
    void quitReturnsPromptlyWhileIdle_data();
    void quitReturnsPromptlyWhileIdle();
    void deleteLaterDeletesInTheThread_data();
    void deleteLaterDeletesInTheThread();

private:
    // Runs the function in the dispatcher's thread and returns once it has finished, so lambdas
    // may capture the caller's locals by reference. The thread's loop must be running, and a call
    // from that thread itself would deadlock. An empty function makes a plain round trip through
    // the loop.
    template <typename F>
    void run(F function)
    {
        QMetaObject::invokeMethod(runner, function, Qt::BlockingQueuedConnection);
    }
    void watchBlocking();
    int eventFd();

    QThread *thread = nullptr;
    // Receives the calls made by run(). It is separate from the context so that cleanup() can
    // delete the context through it.
    QObject *runner = nullptr;
    // Parent of what a test builds in the thread and receiver of its connections: slots run there,
    // and deleting it ends them all.
    QObject *context = nullptr;
    // Descriptors that cleanup() closes. One that a test closes itself must not be listed, or its
    // number would be closed twice.
    std::vector<int> fds;
    // The three counters have no fixed meaning: each test decides what they count, and init() sets
    // them back to zero.
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::atomic<int> third{0};
    // Follows the loop's aboutToBlock and awake signals, but only in tests that call
    // watchBlocking().
    std::atomic<bool> blocked{false};
    std::atomic<QThread *> destroyedIn{nullptr};
    // Used in the thread only.
    QPointer<QSocketNotifier> notifiers[2];
    // Not atomic, so a test reads it by copying it inside run(); the same goes for the received
    // bytes.
    QString log;
    QByteArray received;
};

void TestEpollDispatcher::init()
{
    first = 0;
    second = 0;
    third = 0;
    blocked = false;
    destroyedIn = nullptr;
    log.clear();
    received.clear();
    thread = new QThread;
    auto *dispatcher = new EpollDispatcher;
    // A dispatcher can only be given to a thread that is not running yet. The call also moves the
    // dispatcher into that thread, which the next check confirms.
    thread->setEventDispatcher(dispatcher);
    QCOMPARE(dispatcher->thread(), thread);
    runner = new QObject;
    // An object can be pushed to another thread only from the one it lives in, so the move happens
    // here, where it was created.
    runner->moveToThread(thread);
    context = new QObject;
    context->moveToThread(thread);
    thread->start();
    bool ours = false;
    // instance() without an argument returns the calling thread's dispatcher, hence the question
    // is asked inside the thread.
    run([&] { ours = qobject_cast<EpollDispatcher *>(QAbstractEventDispatcher::instance()) != nullptr; });
    QVERIFY(ours);
}

void TestEpollDispatcher::cleanup()
{
    // A test that quit the thread leaves its objects there: a restarted thread deletes them.
    if (thread->isFinished())
        thread->start();
    // Timers and notifiers have to be unregistered in the thread they belong to, so their parent
    // is deleted there, while the loop still runs.
    run([this] { delete context; });
    thread->quit();
    QVERIFY(thread->wait(10000));
    // The runner still belongs to the thread, and may be deleted from here only because that
    // thread has finished.
    delete runner;
    delete thread;
    // Closed last, when the notifiers watching these descriptors are gone, so that none is left on
    // a closed or reused number.
    for (int fd : fds)
        close(fd);
    fds.clear();
}

// Call this before waiting for `blocked`. The signal comes just before the wait itself, so a post
// made on seeing true may land in the gap between the two and must still end the wait.
void TestEpollDispatcher::watchBlocking()
{
    run([this] {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, context, [this] { blocked = true; });
        connect(dispatcher, &QAbstractEventDispatcher::awake, context, [this] { blocked = false; });
    });
}

int TestEpollDispatcher::eventFd()
{
    // A new eventfd has the count 0: not readable until something is written, but writable from
    // the start. Non-blocking mode makes a read at 0 fail with EAGAIN instead of hanging the
    // thread.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fds.push_back(fd);
    return fd;
}

void TestEpollDispatcher::postsFromAnotherThreadWakeTheBlockedLoop()
{
    watchBlocking();
    Probe *probe = nullptr;
    run([&] {
        probe = new Probe;
        probe->setParent(context);
    });
    // Rounds 1 and 3 queue a call and round 2 posts an event. Each adds one to either counter, so
    // the sum equals the round number: 1+0, 1+1, 2+1.
    for (int round = 1; round <= 3; ++round) {
        // Posting to a loop that is still busy would prove nothing about waking it, so each round
        // first waits for it to go idle.
        QTRY_VERIFY(blocked);
        if (round % 2)
            QMetaObject::invokeMethod(
                context, [this] { ++first; }, Qt::QueuedConnection);
        else
            QCoreApplication::postEvent(probe, new QEvent(QEvent::User));
        QTRY_COMPARE(first + probe->userEvents, round);
    }
}

void TestEpollDispatcher::timersFire_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<bool>("singleShot");

    QTest::newRow("precise, single shot") << 10 << Qt::PreciseTimer << true;
    QTest::newRow("coarse, single shot") << 30 << Qt::CoarseTimer << true;
    QTest::newRow("very coarse, single shot") << 1000 << Qt::VeryCoarseTimer << true;
    QTest::newRow("zero interval, single shot") << 0 << Qt::PreciseTimer << true;
    QTest::newRow("precise, repeating") << 5 << Qt::PreciseTimer << false;
    QTest::newRow("coarse, repeating") << 25 << Qt::CoarseTimer << false;
    QTest::newRow("zero interval, repeating") << 0 << Qt::CoarseTimer << false;
}

void TestEpollDispatcher::timersFire()
{
    QFETCH(int, interval);
    QFETCH(Qt::TimerType, type);
    QFETCH(bool, singleShot);

    QTimer *timer = nullptr;
    run([&] {
        timer = new QTimer(context);
        timer->setInterval(interval);
        timer->setTimerType(type);
        timer->setSingleShot(singleShot);
        connect(timer, &QTimer::timeout, context, [this] { ++first; });
        timer->start();
    });
    // A single shot must fire once and then be gone in two places: inactive in QTimer and missing
    // from the dispatcher's own list.
    if (singleShot) {
        QTRY_COMPARE(first, 1);
        bool gone = false;
        run([&] {
            gone = !timer->isActive() && QAbstractEventDispatcher::instance()->registeredTimers(timer).isEmpty();
        });
        QVERIFY(gone);
    } else {
        // Five shots show that the timer is registered again after firing. The slowest repeating
        // row needs about 5 × 25 = 125 ms, well within the macro's default of five seconds.
        QTRY_VERIFY(first >= 5);
    }
    // A zero-interval timer keeps the loop from blocking, not from serving posts.
    QMetaObject::invokeMethod(
        context, [this] { ++second; }, Qt::QueuedConnection);
    QTRY_COMPARE(second, 1);
}

void TestEpollDispatcher::timerChangedByAnotherTimersEvent_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("otherFires");

    QTest::newRow("stops the other") << Change::Stop << false;
    QTest::newRow("deletes the other") << Change::Delete << false;
    QTest::newRow("restarts the other an hour later") << Change::RestartLater << false;
    QTest::newRow("restarts itself") << Change::RestartItself << true;
}

// Both timers are due in the first round, the first registered ahead of the other.
void TestEpollDispatcher::timerChangedByAnotherTimersEvent()
{
    QFETCH(Change, change);
    QFETCH(bool, otherFires);

    QTimer *a = nullptr;
    run([&] {
        a = new QTimer(context);
        auto *b = new QTimer(context);
        connect(a, &QTimer::timeout, context, [this, a, b, change] {
            // Only the first shot makes the change; later ones just count, so a restarted or
            // surviving timer shows up in the totals.
            if (++first > 1)
                return;
            switch (change) {
            case Change::Stop:
                b->stop();
                break;
            case Change::Delete:
                delete b;
                break;
            case Change::RestartLater:
                b->start(3600 * 1000);
                break;
            case Change::RestartItself:
                // Restarting from its own timeout registers the timer anew in the middle of the
                // round. It must neither be lost nor keep the other timer from its turn.
                a->start(0);
                break;
            }
        });
        connect(b, &QTimer::timeout, context, [this] { ++second; });
        a->start(0);
        b->start(0);
    });
    // Three shots of the first timer mean further rounds have passed, in which the other would
    // have fired had it still been due.
    QTRY_VERIFY(first >= 3);
    if (otherFires)
        QTRY_VERIFY(second >= 3);
    run([&] { a->stop(); });
    // One comparison covers both outcomes: no shot at all of a stopped, deleted or postponed
    // timer, or some shots when the first merely restarted itself.
    QCOMPARE(second > 0, otherFires);
}

// The thread stalls for many intervals: afterwards the timer fires once, and the loop blocks before it fires
// again, instead of catching up on the missed intervals in a burst.
void TestEpollDispatcher::lateTimerFiresOnceAndRestartsFromNow()
{
    run([this] {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        // The log gets B for each time the loop is about to block, T for each shot and S for the
        // end of the stall, which makes the order of events a string to search.
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, context, [this] { log += QLatin1Char('B'); });
        auto *timer = new QTimer(context);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, context, [this] {
            log += QLatin1Char('T');
            ++first;
        });
        timer->start(50);
    });
    QTRY_VERIFY(first >= 1);
    run([this] {
        // 400 ms cover eight intervals of 50 ms. Catching up would log "STTT…", whereas a single
        // late shot followed by a wait logs "STB".
        QThread::msleep(400); // the thread is busy, not waiting for anything
        log += QLatin1Char('S');
        // Remembers the count at the stall. Waiting for three more shots afterwards gives the log
        // enough material to reveal a burst.
        second = first.load();
    });
    QTRY_VERIFY(first >= second + 3);
    QString seen;
    run([&] { seen = log; });
    const QString afterStall = seen.mid(seen.indexOf(QLatin1Char('S')) + 1);
    // The overdue shot must come before any block, then the loop must wait; the second check rules
    // out two shots in a row later on as well.
    QVERIFY2(afterStall.startsWith(QLatin1String("TB")), qPrintable(seen));
    QVERIFY2(!afterStall.contains(QLatin1String("TT")), qPrintable(seen));
}

// Moving an object takes its timers along, with their intervals and types, through registeredTimers().
void TestEpollDispatcher::timersFollowTheirObjectAcrossThreads()
{
    using TimerInfo = QAbstractEventDispatcher::TimerInfo;
    // Reduces timers to interval and type, since their ids may change with the thread, and sorts
    // them because the order of registeredTimers() is not part of the check.
    const auto infos = [](const QList<TimerInfo> &list) {
        QList<QPair<int, int>> pairs;
        for (const TimerInfo &info : list)
            pairs.append({info.interval, int(info.timerType)});
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    const QList<QPair<int, int>> expected = {{20, int(Qt::PreciseTimer)}, {30000, int(Qt::VeryCoarseTimer)}};

    Probe *probe = nullptr;
    int remaining = -1;
    run([&] {
        // Has no parent, because Qt refuses to move an object with a parent to another thread. The
        // test therefore deletes it itself.
        probe = new Probe;
        probe->startTimer(20, Qt::PreciseTimer);
        const int slow = probe->startTimer(30000, Qt::VeryCoarseTimer);
        // A timer the dispatcher does not know gives -1, the same as the initial value, so the
        // range check below also proves that the timer was found.
        remaining = QAbstractEventDispatcher::instance()->remainingTime(slow);
    });
    QVERIFY(remaining >= 0 && remaining <= 30000);
    QTRY_VERIFY(probe->timerEvents >= 1);
    QCOMPARE(probe->timerThread.load(), thread);

    QThread *mainThread = QThread::currentThread();
    // Only the thread that owns an object may push it away, so this move runs in the dispatcher's
    // thread and the one back is made from here.
    run([&] { probe->moveToThread(mainThread); });
    // Qt registers the timers again through an event delivered in the new thread, so the list
    // fills only once this thread's events run.
    QTRY_COMPARE(infos(QAbstractEventDispatcher::instance()->registeredTimers(probe)), expected);
    QTRY_COMPARE(probe->timerThread.load(), mainThread);

    probe->moveToThread(thread);
    QTRY_COMPARE(probe->timerThread.load(), thread);
    QList<QPair<int, int>> back;
    run([&] {
        back = infos(QAbstractEventDispatcher::instance()->registeredTimers(probe));
        // The probe is back in the dispatcher's thread with live timers, so it is deleted there.
        delete probe;
    });
    QCOMPARE(back, expected);
}

void TestEpollDispatcher::notifierActivates_data()
{
    QTest::addColumn<Kind>("kind");

    QTest::newRow("eventfd, read") << Kind::EventfdRead;
    QTest::newRow("pipe, read") << Kind::PipeRead;
    QTest::newRow("pipe, write") << Kind::PipeWrite;
    QTest::newRow("pipe, hang-up reads") << Kind::PipeHangUp;
    QTest::newRow("regular file, read") << Kind::RegularFile;
    QTest::newRow("tcp urgent data, exception") << Kind::UrgentData;
}

void TestEpollDispatcher::notifierActivates()
{
    QFETCH(Kind, kind);

    int watched = -1;
    QSocketNotifier::Type type = QSocketNotifier::Read;
    // Makes the descriptor ready. It stays empty for those ready from the start, a regular file
    // and the write end of an empty pipe, and then the check for no early activation is skipped.
    std::function<void()> trigger;
    int p[2];
    switch (kind) {
    case Kind::EventfdRead:
        watched = eventFd();
        trigger = [watched] { eventfd_write(watched, 1); };
        break;
    case Kind::PipeRead:
    case Kind::PipeWrite:
    case Kind::PipeHangUp:
        QVERIFY(pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0);
        if (kind == Kind::PipeHangUp) {
            // Just the read end is listed for cleanup(), since the trigger closes the write end.
            // With no data in the pipe, epoll then reports a hang-up without readability, and a
            // read notifier must be activated all the same.
            fds.push_back(p[0]);
            watched = p[0];
            trigger = [p] { close(p[1]); };
        } else {
            fds.insert(fds.end(), {p[0], p[1]});
            watched = kind == Kind::PipeRead ? p[0] : p[1];
            type = kind == Kind::PipeRead ? QSocketNotifier::Read : QSocketNotifier::Write;
            if (kind == Kind::PipeRead)
                trigger = [p] { QCOMPARE(write(p[1], "x", 1), ssize_t(1)); };
        }
        break;
    case Kind::RegularFile:
        // The test's own executable is a regular file sure to exist. epoll_ctl() refuses regular
        // files with EPERM, so the notifier can only be activated if the dispatcher treats such a
        // file as ready by other means.
        watched = open(QCoreApplication::applicationFilePath().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(watched >= 0);
        fds.push_back(watched);
        break;
    case Kind::UrgentData: {
        int client, server;
        QVERIFY(tcpPair(client, server));
        fds.insert(fds.end(), {client, server});
        watched = server;
        // Out-of-band data reaches epoll as EPOLLPRI rather than as ordinary input, which is what
        // an Exception notifier stands for.
        type = QSocketNotifier::Exception;
        trigger = [client] { QCOMPARE(send(client, "!", 1, MSG_OOB), ssize_t(1)); };
        break;
    }
    }

    run([&] {
        auto *notifier = new QSocketNotifier(watched, type, context);
        connect(notifier, &QSocketNotifier::activated, context, [this, notifier] {
            ++first;
            // Nothing consumes what made the descriptor ready, so it stays ready; left enabled,
            // the notifier would fire again and push the count past 1.
            notifier->setEnabled(false);
        });
    });
    if (trigger) {
        // A round trip through the loop: a wait that saw the descriptor ready would have delivered it.
        run([] {});
        QCOMPARE(first, 0);
        trigger();
    }
    QTRY_COMPARE(first, 1);
}

// Read and write notifiers on one socket are watched together, and removing one keeps the other watched.
void TestEpollDispatcher::notifiersOnOneDescriptorCombine()
{
    int pair[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
    fds.insert(fds.end(), {pair[0], pair[1]});
    // Not writable until the peer reads.
    const QByteArray filler(4096, 'f');
    // The socket is non-blocking, so the loop ends when write() fails on a full buffer.
    while (write(pair[0], filler.constData(), filler.size()) > 0) {
    }

    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    run([&] {
        // An epoll instance holds a descriptor only once, so the two notifiers have to share one
        // registration that covers both directions.
        reader = new QSocketNotifier(pair[0], QSocketNotifier::Read, context);
        writer = new QSocketNotifier(pair[0], QSocketNotifier::Write, context);
        connect(reader, &QSocketNotifier::activated, context, [this, reader] {
            char buffer[16];
            // Reads until nothing is left, so the socket stops being readable. Each byte sent
            // arrives by itself and adds one to the count.
            while (read(reader->socket(), buffer, sizeof buffer) > 0)
                ++first;
        });
        connect(writer, &QSocketNotifier::activated, context, [this, writer] {
            ++second;
            writer->setEnabled(false);
        });
    });
    run([] {});
    QCOMPARE(first + second, 0);

    QCOMPARE(write(pair[1], "x", 1), ssize_t(1));
    QTRY_COMPARE(first, 1);
    char buffer[4096];
    // Draining the peer frees the send buffer of pair[0] and so makes it writable, which is what
    // the write notifier waits for.
    while (read(pair[1], buffer, sizeof buffer) > 0) {
    }
    QTRY_COMPARE(second, 1);

    QCOMPARE(write(pair[1], "y", 1), ssize_t(1));
    QTRY_COMPARE(first, 2);
    run([&] {
        // Deleting the reader must narrow the shared registration, not remove it: the writer,
        // enabled again on a socket that is still writable, has to fire a second time.
        delete reader;
        writer->setEnabled(true);
    });
    QTRY_COMPARE(second, 2);
}

// A notifier's slot runs a nested loop: that loop delivers the rest of the outer wait, and nothing is
// delivered twice or without being ready.
void TestEpollDispatcher::nestedLoopTakesOverTheRestOfTheWait()
{
    const int a = eventFd();
    const int b = eventFd();
    run([&] {
        for (int fd : {a, b}) {
            auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context);
            connect(notifier, &QSocketNotifier::activated, context, [this, fd] {
                eventfd_t value;
                // The read fails when the count is already 0, which means an activation was
                // delivered twice or without the descriptor being ready; `second` counts those.
                if (eventfd_read(fd, &value) != 0) {
                    ++second;
                    return;
                }
                // Only the first activation opens a nested loop. The other notifier, ready in the
                // same wait, is then still undelivered when that loop starts.
                if (++first == 1) {
                    QEventLoop nested;
                    QTimer::singleShot(50, &nested, &QEventLoop::quit);
                    nested.exec();
                }
            });
        }
        // Both are written before the thread returns to its loop, so a single wait finds both
        // ready.
        eventfd_write(a, 1);
        eventfd_write(b, 1);
    });
    QTRY_COMPARE(first, 2);
    run([] {});
    QCOMPARE(second, 0);
}

// A zero-interval timer whose slot runs a nested loop is not fired inside it, and that loop still blocks.
void TestEpollDispatcher::timerIsNotReenteredFromANestedLoop()
{
    run([this] {
        // Above zero while the nested loop runs. Both lambdas share it by pointer, as it must
        // outlive the function that sets them up.
        auto depth = std::make_shared<int>(0);
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, context, [this, depth] {
            // Counts blocks inside the nested loop. The zero timer is due but cannot be delivered
            // there, and must not make that loop spin without waiting.
            if (*depth)
                ++third;
        });
        auto *timer = new QTimer(context);
        connect(timer, &QTimer::timeout, context, [this, depth] {
            if (*depth) {
                ++second;
                return;
            }
            if (++first == 1) {
                ++*depth;
                QEventLoop nested;
                // This ends the nested loop, so the dispatcher has to go on firing other timers
                // while the outer one is still in its slot.
                QTimer::singleShot(100, &nested, &QEventLoop::quit);
                nested.exec();
                --*depth;
            }
        });
        timer->start(0);
    });
    // Three shots also show that the timer goes on after the nested loop has ended.
    QTRY_VERIFY(first >= 3);
    QCOMPARE(second, 0);
    QVERIFY(third > 0);
}

void TestEpollDispatcher::notifierRemovedDuringTheSameWaitIsNotActivated_data()
{
    QTest::addColumn<bool>("sameDescriptor");
    QTest::addColumn<Removal>("removal");

    QTest::newRow("other descriptor, deleted") << false << Removal::Delete;
    QTest::newRow("other descriptor, disabled") << false << Removal::Disable;
    QTest::newRow("other descriptor, deleted and its number reused") << false << Removal::DeleteAndReuseNumber;
    // Here a read and a write notifier share one eventfd. Once written it is readable and still
    // writable, so one reported event concerns both.
    QTest::newRow("same descriptor, deleted") << true << Removal::Delete;
    QTest::newRow("same descriptor, disabled") << true << Removal::Disable;
}

// Two notifiers are ready in one wait; whichever is activated first removes the other.
void TestEpollDispatcher::notifierRemovedDuringTheSameWaitIsNotActivated()
{
    QFETCH(bool, sameDescriptor);
    QFETCH(Removal, removal);

    const int one = eventFd();
    const int other = sameDescriptor ? one : eventFd();
    run([&] {
        // These pointers are QPointers and turn null when a notifier is deleted, which the slot
        // relies on when it looks up the other one.
        notifiers[0] = new QSocketNotifier(one, QSocketNotifier::Read, context);
        notifiers[1] =
            new QSocketNotifier(other, sameDescriptor ? QSocketNotifier::Write : QSocketNotifier::Read, context);
        for (int i = 0; i < 2; ++i) {
            connect(notifiers[i], &QSocketNotifier::activated, context, [this, i, removal] {
                ++first;
                notifiers[i]->setEnabled(false);
                QSocketNotifier *victim = notifiers[1 - i];
                if (!victim)
                    return;
                if (removal == Removal::Disable) {
                    victim->setEnabled(false);
                    return;
                }
                // Read before the delete, since the number is needed afterwards to put another
                // file under it.
                const int fd = int(victim->socket());
                delete victim;
                if (removal == Removal::DeleteAndReuseNumber) {
                    // Another file under the same number, not ready: the earlier wait's result is not its own.
                    const int fresh = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                    // dup2() closes the old eventfd and installs the new one under the same
                    // number. The number is already in `fds`, so cleanup() closes it, and only the
                    // extra copy is closed here.
                    dup2(fresh, fd);
                    close(fresh);
                    auto *reused = new QSocketNotifier(fd, QSocketNotifier::Read, context);
                    connect(reused, &QSocketNotifier::activated, context, [this] { ++second; });
                }
            });
        }
        eventfd_write(one, 1);
        eventfd_write(other, 1);
    });
    // Two round trips give the loop time to deliver a stale result, if it kept one, before the
    // counts are checked.
    run([] {});
    run([] {});
    // Exactly one activation: whichever notifier came first disabled itself and removed the other,
    // so either order gives 1.
    QCOMPARE(first, 1);
    QCOMPARE(second, 0);
}

void TestEpollDispatcher::processEventsReportsWork_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QEventLoop::ProcessEventsFlags>("flags");
    QTest::addColumn<bool>("processed");
    // Activations and timer shots counted up to the return of the one call under test, which is
    // independent of whether that call reports work.
    QTest::addColumn<int>("delivered");

    const QEventLoop::ProcessEventsFlags all = QEventLoop::AllEvents;
    const QEventLoop::ProcessEventsFlags noSockets = QEventLoop::ExcludeSocketNotifiers;
    const QEventLoop::ProcessEventsFlags wait = QEventLoop::WaitForMoreEvents;

    QTest::newRow("nothing to do") << Setup::Nothing << all << false << 0;
    QTest::newRow("ready notifier") << Setup::ReadyNotifier << all << true << 1;
    QTest::newRow("ready notifier, sockets excluded") << Setup::ReadyNotifier << noSockets << false << 0;
    QTest::newRow("wake-up ends a wait") << Setup::WakeUp << wait << true << 0;
    QTest::newRow("wake-up ends a wait, sockets excluded") << Setup::WakeUp << (wait | noSockets) << true << 0;
    QTest::newRow("zero timer fires but is no work") << Setup::ZeroTimer << all << false << 1;
    QTest::newRow("timer ends a wait") << Setup::Timer << wait << true << 1;
}

void TestEpollDispatcher::processEventsReportsWork()
{
    QFETCH(Setup, setup);
    QFETCH(QEventLoop::ProcessEventsFlags, flags);
    QFETCH(bool, processed);
    QFETCH(int, delivered);

    const int fd = eventFd();
    bool result = false;
    int afterwards = 0;
    run([&] {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        // Uses up whatever is already pending, so that the call under test sees nothing but what
        // the setup adds.
        while (dispatcher->processEvents(QEventLoop::AllEvents)) {
        }
        // Built for each setup but started in two of them; a timer that is not started registers
        // nothing with the dispatcher.
        auto *timer = new QTimer(context);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, context, [this] { ++first; });
        switch (setup) {
        case Setup::Nothing:
            break;
        case Setup::ReadyNotifier: {
            eventfd_write(fd, 1);
            auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context);
            connect(notifier, &QSocketNotifier::activated, context, [this, notifier] {
                ++first;
                notifier->setEnabled(false);
            });
            break;
        }
        case Setup::WakeUp:
            dispatcher->wakeUp();
            break;
        case Setup::ZeroTimer:
            timer->start(0);
            break;
        case Setup::Timer:
            timer->start(20);
            break;
        }
        result = dispatcher->processEvents(flags);
        // Taken before the loop below, which delivers what was left over. For the excluded
        // notifier it is 0 here, while the final count is 1.
        afterwards = first;
        while (dispatcher->processEvents(QEventLoop::AllEvents)) {
        }
    });
    QCOMPARE(result, processed);
    QCOMPARE(afterwards, delivered);
    // What was excluded is delivered by a later iteration.
    QCOMPARE(first, setup == Setup::ReadyNotifier ? 1 : delivered);
}

void TestEpollDispatcher::udpDatagramsRoundTrip()
{
    constexpr int total = 200;
    // Limits how many datagrams are under way at once. UDP drops what a full receive buffer cannot
    // take, and one lost datagram would keep the count below the total.
    constexpr int inFlight = 8;
    bool bound = false;
    run([&] {
        auto *echo = new QUdpSocket(context);
        auto *asker = new QUdpSocket(context);
        bound = echo->bind(QHostAddress(QHostAddress::LocalHost), 0) &&
                asker->bind(QHostAddress(QHostAddress::LocalHost), 0);
        const quint16 echoPort = echo->localPort();
        connect(echo, &QUdpSocket::readyRead, context, [echo] {
            while (echo->hasPendingDatagrams()) {
                const QNetworkDatagram datagram = echo->receiveDatagram();
                echo->writeDatagram(datagram.makeReply(datagram.data()));
            }
        });
        auto sent = std::make_shared<int>(0);
        const auto ask = [asker, echoPort, sent] {
            // The payload is the sequence number, counted from 0, so `sent` is always one past the
            // last number used.
            asker->writeDatagram(QByteArray::number((*sent)++), QHostAddress::LocalHost, echoPort);
        };
        connect(asker, &QUdpSocket::readyRead, context, [this, asker, ask, sent] {
            while (asker->hasPendingDatagrams()) {
                const QByteArray data = asker->receiveDatagram().data();
                // Accepts only a number that has been sent: after the first eight requests, 0 to 7
                // count and 8 would not.
                if (data.toInt() < *sent)
                    ++first;
                // Each reply triggers the next request: 8 sent at the start and 192 here make 200,
                // then sending stops and the remaining replies drain.
                if (*sent < total)
                    ask();
            }
        });
        for (int i = 0; i < inFlight; ++i)
            ask();
    });
    QVERIFY(bound);
    QTRY_COMPARE_WITH_TIMEOUT(first, total, 20000);
}

void TestEpollDispatcher::tcpEchoInTheThread()
{
    // 4 << 20 is 4 MiB, filled as 1,048,576 numbers of four bytes. The fixed seed gives the same
    // bytes in each run, and the size forces many partial reads and writes.
    QByteArray payload(4 << 20, Qt::Uninitialized);
    QRandomGenerator generator(5);
    generator.fillRange(reinterpret_cast<quint32 *>(payload.data()), payload.size() / 4);

    bool listening = false;
    run([&] {
        auto *server = new QTcpServer(context);
        listening = server->listen(QHostAddress::LocalHost, 0);
        connect(server, &QTcpServer::newConnection, context, [this, server] {
            QTcpSocket *peer = server->nextPendingConnection();
            peer->setParent(context);
            // Echoes whatever has arrived, without regard to boundaries; it is the client that
            // puts the pieces together.
            connect(peer, &QTcpSocket::readyRead, context, [peer] { peer->write(peer->readAll()); });
            connect(peer, &QTcpSocket::disconnected, context, [this] { ++second; });
        });
        auto *client = new QTcpSocket(context);
        connect(client, &QTcpSocket::connected, context, [client, payload] { client->write(payload); });
        connect(client, &QTcpSocket::readyRead, context, [this, client, payload] {
            received += client->readAll();
            if (received.size() >= payload.size()) {
                ++first;
                // The client closes only after the last byte is back. The peer then sees the
                // disconnect and raises `second`, so the test covers the end of the connection
                // too.
                client->disconnectFromHost();
            }
        });
        client->connectToHost(QHostAddress::LocalHost, server->serverPort());
    });
    QVERIFY(listening);
    QTRY_COMPARE_WITH_TIMEOUT(first, 1, 20000);
    QTRY_COMPARE(second, 1);
    QByteArray echoed;
    run([&] { echoed = received; });
    QVERIFY(echoed == payload);
}

void TestEpollDispatcher::quitReturnsPromptlyWhileIdle_data()
{
    QTest::addColumn<int>("timerInterval");
    QTest::addColumn<bool>("idleNotifier");

    // An interval of -1 means that no timer is created.
    QTest::newRow("nothing registered") << -1 << false;
    QTest::newRow("a timer an hour away") << 3600 * 1000 << false;
    QTest::newRow("a notifier never ready") << -1 << true;
}

void TestEpollDispatcher::quitReturnsPromptlyWhileIdle()
{
    QFETCH(int, timerInterval);
    QFETCH(bool, idleNotifier);

    const int fd = eventFd();
    watchBlocking();
    run([&] {
        if (timerInterval >= 0)
            (new QTimer(context))->start(timerInterval);
        if (idleNotifier)
            new QSocketNotifier(fd, QSocketNotifier::Read, context);
    });
    // Quitting while the loop is still busy would prove little; the point is to end a wait that
    // has nothing else to end it.
    QTRY_VERIFY(blocked);
    thread->quit();
    // The limit of five seconds is far below the hour the timer would take, so passing means that
    // quit() itself woke the loop.
    QVERIFY(thread->wait(5000));
}

void TestEpollDispatcher::deleteLaterDeletesInTheThread_data()
{
    QTest::addColumn<int>("caller");

    QTest::newRow("from its own thread") << 0;
    QTest::newRow("from another thread") << 1;
    QTest::newRow("from a notifier's activation") << 2;
}

void TestEpollDispatcher::deleteLaterDeletesInTheThread()
{
    QFETCH(int, caller);

    int pipeFds[2];
    QVERIFY(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0);
    fds.insert(fds.end(), {pipeFds[0], pipeFds[1]});
    Probe *probe = nullptr;
    run([&] {
        // Has no parent, so cleanup() would not delete it: just deleteLater() can, and
        // `destroyedIn` records where that happened.
        probe = new Probe;
        probe->destroyedIn = &destroyedIn;
        if (caller == 0) {
            probe->deleteLater();
        } else if (caller == 2) {
            // The write end of an empty pipe is ready at once. The notifier is the probe's child
            // and goes with it, which is why the slot defers the deletion instead of destroying
            // the notifier during its own activation.
            auto *notifier = new QSocketNotifier(pipeFds[1], QSocketNotifier::Write, probe);
            connect(notifier, &QSocketNotifier::activated, probe, &QObject::deleteLater);
        }
    });
    // deleteLater() may be called from any thread: it posts an event to the probe's own thread,
    // and the dispatcher has to wake up to deliver it.
    if (caller == 1)
        probe->deleteLater();
    // The pointer starts out null, so a match proves both that the probe was deleted and that it
    // happened in the right thread.
    QTRY_COMPARE(destroyedIn.load(), thread);
}

// Creates a QCoreApplication, which the main thread needs to process events when timers move to
// it, without requiring a display.
QTEST_GUILESS_MAIN(TestEpollDispatcher)
#include "tst_epolldispatcher.moc"
