#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr qint64 nsPerMs = 1000000;
constexpr qint64 nsPerSecond = 1000000000;
// Coarse timers this long keep whole-second accuracy only, as Qt's own dispatchers treat them.
constexpr int veryCoarseFrom = 20000;
constexpr quint64 wakeKey = ~quint64(0);
constexpr size_t firstEventCapacity = 128;
constexpr size_t maxEventCapacity = 4096;

// Per QSocketNotifier::Type: the epoll interest, and what counts as ready; errors and hang-ups wake every
// notifier of the descriptor, as they do under Qt's own dispatchers.
constexpr quint32 interestOf[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr quint32 readyFor[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                 EPOLLPRI | EPOLLHUP | EPOLLERR};

qint64 monotonicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * nsPerSecond + ts.tv_nsec;
}

qint64 wholeSecond(qint64 ns)
{
    return ns - ns % nsPerSecond;
}

quint64 descriptorKey(int fd, quint32 generation)
{
    return (quint64(generation) << 32) | quint32(fd);
}
} // namespace

struct EpollDispatcher::Timer
{
    int id = 0;
    int interval = 0;                     // as registered, for registeredTimers()
    Qt::TimerType type = Qt::CoarseTimer; // as registered
    bool wholeSeconds = false;
    qint64 period = 0; // ns
    qint64 deadline = 0;
    QObject *object = nullptr;
    // The activation round in which it last fired or was registered: a timer fires at most once per round.
    quint64 round = 0;
    // Points at the delivering frame's pointer while its event is being sent; nulled when the timer goes away.
    Timer **active = nullptr;

    void start(qint64 now) { deadline = (wholeSeconds ? wholeSecond(now) : now) + period; }

    // A timer that fell behind fires once and starts again from now rather than catching up in a burst.
    void advance(qint64 now)
    {
        deadline += period;
        if (deadline < now)
            start(now);
    }
};

struct EpollDispatcher::Descriptor
{
    QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr}; // by QSocketNotifier::Type
    quint32 interest = 0;                                        // as the epoll set has it
    // Changes whenever the descriptor enters the epoll set, so that a result of an earlier wait is not
    // delivered to notifiers of another file that took the same number meanwhile. 0: not in the set.
    quint32 generation = 0;
    bool alwaysReady = false;
};

EpollDispatcher::EpollDispatcher(QObject *parent) : QAbstractEventDispatcher(parent), events(firstEventCapacity)
{
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || wakeFd < 0)
        qFatal("EpollDispatcher: cannot create the epoll set or its eventfd: %s", strerror(errno));
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = wakeKey;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) < 0)
        qFatal("EpollDispatcher: cannot watch its eventfd: %s", strerror(errno));
}

EpollDispatcher::~EpollDispatcher()
{
    for (Timer *timer : timers) {
        if (timer->active)
            *timer->active = nullptr;
        delete timer;
    }
    for (Timer *timer : spareTimers)
        delete timer;
    close(wakeFd);
    close(epollFd);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    interrupted.storeRelaxed(0);
    postedPending = false;
    QCoreApplication::sendPostedEvents();

    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    int processed = 0;

    if (withNotifiers && nextEvent < eventCount) {
        // Nested inside a delivery of the outer loop: finish its wait's result before waiting again.
        processed += deliverEvents();
    } else {
        int timeout = 0;
        if ((flags & QEventLoop::WaitForMoreEvents) && !(withNotifiers && !alwaysReady.empty()) &&
            !interrupted.loadRelaxed())
            timeout = withTimers ? waitTime() : -1;
        const bool mayBlock = timeout != 0;
        if (mayBlock)
            emit aboutToBlock();
        // interrupt() after this point also wakes the wait through the eventfd.
        if (interrupted.loadRelaxed())
            timeout = 0;

        if (withNotifiers) {
            if (eventCount == int(events.size()) && events.size() < maxEventCapacity)
                events.resize(events.size() * 2);
            const int n = epoll_wait(epollFd, events.data(), int(events.size()), timeout);
            if (n < 0 && errno != EINTR)
                qWarning("EpollDispatcher: epoll_wait failed: %s", strerror(errno));
            eventCount = std::max(n, 0);
            nextEvent = 0;
        } else {
            pollfd wake = {wakeFd, POLLIN, 0};
            if (poll(&wake, 1, timeout) > 0) {
                drainWakeUp();
                ++processed;
            }
        }

        if (mayBlock)
            emit awake();
        if (withNotifiers)
            processed += deliverEvents();
    }

    if (withNotifiers && !alwaysReady.empty())
        processed += deliverAlwaysReady();
    if (withTimers)
        processed += activateTimers();
    return processed > 0;
}

// Every post wakes the dispatcher, so a wake-up not yet handled means posted events wait.
bool EpollDispatcher::hasPendingEvents()
{
    return postedPending || wakeUps.loadAcquire() != 0;
}

int EpollDispatcher::waitTime() const
{
    // A timer whose event is being delivered further up the stack does not keep a nested loop from waiting.
    for (const Timer *timer : timers) {
        if (timer->active)
            continue;
        const qint64 left = timer->deadline - monotonicNow();
        if (left <= 0)
            return 0;
        return int(std::min<qint64>((left + nsPerMs - 1) / nsPerMs, INT_MAX));
    }
    return -1;
}

int EpollDispatcher::deliverEvents()
{
    int delivered = 0;
    while (nextEvent < eventCount) {
        const epoll_event ev = events[nextEvent++];
        if (ev.data.u64 == wakeKey) {
            drainWakeUp();
            ++delivered;
        } else {
            delivered += activateDescriptor(ev.data.u64, ev.events);
        }
    }
    return delivered;
}

int EpollDispatcher::activateDescriptor(quint64 key, quint32 ready)
{
    const int fd = int(quint32(key));
    const quint32 generation = quint32(key >> 32);
    int delivered = 0;
    for (int type = QSocketNotifier::Read; type <= QSocketNotifier::Exception; ++type) {
        if (!(ready & readyFor[type]))
            continue;
        // Looked up afresh for each type: the previous delivery may have removed notifiers or grown the table.
        if (size_t(fd) >= descriptors.size() || descriptors[fd].generation != generation)
            break;
        delivered += activate(fd, type);
    }
    return delivered;
}

int EpollDispatcher::activate(int fd, int type)
{
    QSocketNotifier *notifier = descriptors[size_t(fd)].notifiers[type];
    if (!notifier)
        return 0;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
    return 1;
}

int EpollDispatcher::deliverAlwaysReady()
{
    int delivered = 0;
    alwaysReadyScratch = alwaysReady;
    for (int fd : alwaysReadyScratch) {
        for (int type = QSocketNotifier::Read; type <= QSocketNotifier::Write; ++type) {
            if (size_t(fd) >= descriptors.size() || !descriptors[fd].alwaysReady)
                break;
            delivered += activate(fd, type);
        }
    }
    return delivered;
}

void EpollDispatcher::drainWakeUp()
{
    // Read before clearing the flag: a wakeUp() in between finds the flag set and its post is delivered by the
    // next iteration, which starts with the posted events.
    eventfd_t value;
    const ssize_t n = read(wakeFd, &value, sizeof value);
    Q_UNUSED(n)
    wakeUps.storeRelease(0);
    postedPending = true;
}

bool EpollDispatcher::inDispatcherThread(const QObject *object) const
{
    return object->thread() == thread() && thread() == QThread::currentThread();
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    Q_ASSERT(notifier);
    const qintptr fd = notifier->socket();
    if (fd < 0 || fd > INT_MAX) {
        qWarning("EpollDispatcher: cannot watch descriptor %lld", qlonglong(fd));
        return;
    }
    if (!inDispatcherThread(notifier)) {
        qWarning("QSocketNotifier: socket notifiers cannot be enabled from another thread");
        return;
    }
    if (size_t(fd) >= descriptors.size())
        descriptors.resize(size_t(fd) + 1);
    QSocketNotifier *&slot = descriptors[fd].notifiers[notifier->type()];
    if (slot && slot != notifier)
        qWarning("QSocketNotifier: multiple socket notifiers for descriptor %d and type %d", int(fd),
                 int(notifier->type()));
    slot = notifier;
    updateDescriptor(int(fd));
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    Q_ASSERT(notifier);
    const qintptr fd = notifier->socket();
    if (!inDispatcherThread(notifier)) {
        qWarning("QSocketNotifier: socket notifiers cannot be disabled from another thread");
        return;
    }
    if (fd < 0 || size_t(fd) >= descriptors.size())
        return;
    QSocketNotifier *&slot = descriptors[fd].notifiers[notifier->type()];
    if (slot != notifier)
        return;
    slot = nullptr;
    updateDescriptor(int(fd));
}

void EpollDispatcher::updateDescriptor(int fd)
{
    Descriptor &d = descriptors[fd];
    quint32 wanted = 0;
    for (int type = QSocketNotifier::Read; type <= QSocketNotifier::Exception; ++type) {
        if (d.notifiers[type])
            wanted |= interestOf[type];
    }

    if (d.alwaysReady) {
        if (!wanted) {
            d.alwaysReady = false;
            alwaysReady.erase(std::find(alwaysReady.begin(), alwaysReady.end(), fd));
        }
        return;
    }
    if (wanted == d.interest)
        return;
    if (!wanted) {
        // Fails harmlessly when the descriptor was closed before its notifiers went: the kernel dropped it then.
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        d.interest = 0;
        d.generation = 0;
        return;
    }

    epoll_event ev = {};
    ev.events = wanted;
    int result;
    if (d.generation) {
        ev.data.u64 = descriptorKey(fd, d.generation);
        result = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
        if (result < 0 && errno == ENOENT) {
            // Closed and reopened under the same number while its notifiers stayed: a new file.
            d.generation = nextGeneration();
            ev.data.u64 = descriptorKey(fd, d.generation);
            result = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        }
    } else {
        d.generation = nextGeneration();
        ev.data.u64 = descriptorKey(fd, d.generation);
        result = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        if (result < 0 && errno == EEXIST)
            result = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
    }
    if (result == 0) {
        d.interest = wanted;
        return;
    }

    const int error = errno;
    d.interest = 0;
    d.generation = 0;
    if (error == EPERM) {
        d.alwaysReady = true;
        alwaysReady.push_back(fd);
    } else {
        qWarning("EpollDispatcher: cannot watch descriptor %d: %s", fd, strerror(error));
    }
}

quint32 EpollDispatcher::nextGeneration()
{
    if (++lastGeneration == 0)
        ++lastGeneration;
    return lastGeneration;
}

void EpollDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object)
{
    if (timerId < 1 || interval < 0 || !object) {
        qWarning("EpollDispatcher::registerTimer: invalid arguments");
        return;
    }
    if (!inDispatcherThread(object)) {
        qWarning("QObject::startTimer: timers cannot be started from another thread");
        return;
    }

    Timer *timer = takeSpareTimer();
    timer->id = timerId;
    timer->interval = interval;
    timer->type = timerType;
    timer->object = object;
    timer->round = timerRound;
    timer->active = nullptr;
    timer->wholeSeconds =
        timerType == Qt::VeryCoarseTimer || (timerType == Qt::CoarseTimer && interval >= veryCoarseFrom);
    if (timer->wholeSeconds) {
        // Rounded to the nearest second, but a running timer never turns into a zero-interval one.
        const qint64 seconds = std::max<qint64>((qint64(interval) + 500) / 1000, interval > 0 ? 1 : 0);
        timer->period = seconds * nsPerSecond;
    } else {
        timer->period = qint64(interval) * nsPerMs;
    }
    timer->start(monotonicNow());
    insertTimer(timer);
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    if (timerId < 1) {
        qWarning("EpollDispatcher::unregisterTimer: invalid argument");
        return false;
    }
    if (thread() != QThread::currentThread()) {
        qWarning("QObject::killTimer: timers cannot be stopped from another thread");
        return false;
    }
    for (size_t i = 0; i < timers.size(); ++i) {
        if (timers[i]->id == timerId) {
            removeTimerAt(i);
            return true;
        }
    }
    return false;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    if (!object) {
        qWarning("EpollDispatcher::unregisterTimers: invalid argument");
        return false;
    }
    if (!inDispatcherThread(object)) {
        qWarning("QObject::killTimers: timers cannot be stopped from another thread");
        return false;
    }
    bool found = false;
    for (size_t i = 0; i < timers.size();) {
        if (timers[i]->object == object) {
            removeTimerAt(i);
            found = true;
        } else {
            ++i;
        }
    }
    return found;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const Timer *timer : timers) {
        if (timer->object == object)
            list.append(TimerInfo(timer->id, timer->interval, timer->type));
    }
    return list;
}

int EpollDispatcher::remainingTime(int timerId)
{
    for (const Timer *timer : timers) {
        if (timer->id == timerId) {
            const qint64 left = timer->deadline - monotonicNow();
            return left > 0 ? int(std::min<qint64>(left / nsPerMs, INT_MAX)) : 0;
        }
    }
    return -1;
}

EpollDispatcher::Timer *EpollDispatcher::takeSpareTimer()
{
    if (spareTimers.empty())
        return new Timer;
    Timer *timer = spareTimers.back();
    spareTimers.pop_back();
    return timer;
}

void EpollDispatcher::removeTimerAt(size_t index)
{
    Timer *timer = timers[index];
    timers.erase(timers.begin() + index);
    if (timer->active)
        *timer->active = nullptr;
    timer->active = nullptr;
    timer->object = nullptr;
    spareTimers.push_back(timer);
}

void EpollDispatcher::insertTimer(Timer *timer)
{
    const auto at = std::upper_bound(timers.begin(), timers.end(), timer->deadline,
                                     [](qint64 deadline, const Timer *other) { return deadline < other->deadline; });
    timers.insert(at, timer);
}

int EpollDispatcher::activateTimers()
{
    if (timers.empty())
        return 0;
    const qint64 now = monotonicNow();
    const quint64 round = ++timerRound;
    int fired = 0;
    while (!timers.empty()) {
        Timer *timer = timers.front();
        // Timers rescheduled in this round sort after every timer still due in it.
        if (timer->deadline > now || timer->round == round)
            break;
        timer->round = round;
        timer->advance(now);
        const auto at =
            std::upper_bound(timers.begin() + 1, timers.end(), timer->deadline,
                             [](qint64 deadline, const Timer *other) { return deadline < other->deadline; });
        std::rotate(timers.begin(), timers.begin() + 1, at);
        // Zero-interval timers do not count as work done, as with Qt's own dispatchers.
        if (timer->period > 0)
            ++fired;
        if (timer->active)
            continue; // its event is still being delivered further up the stack

        Timer *self = timer;
        timer->active = &self;
        QTimerEvent event(timer->id);
        QCoreApplication::sendEvent(timer->object, &event);
        if (self)
            self->active = nullptr;
    }
    return fired;
}

void EpollDispatcher::wakeUp()
{
    if (wakeUps.testAndSetAcquire(0, 1)) {
        const eventfd_t one = 1;
        while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void EpollDispatcher::interrupt()
{
    interrupted.storeRelaxed(1);
    wakeUp();
}

void EpollDispatcher::flush() {}
