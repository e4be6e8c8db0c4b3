#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>

#include <sys/epoll.h>

#include <vector>

// The event dispatcher of the DNS forwarders' thread. That thread's wake-ups are the service's hottest path, and
// the glib loop polls every descriptor on each of them and runs its prepare/check/dispatch rounds under its locks.
// Here the descriptors stay in one level-triggered epoll set: a wake-up with one ready socket costs one
// epoll_wait and the delivery, and an iteration allocates nothing.
class EpollDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    struct Timer;
    struct Descriptor;

    int waitTime() const;
    int deliverEvents();
    int deliverAlwaysReady();
    int activateDescriptor(quint64 key, quint32 events);
    // Sends the descriptor's notifier of one type its activation; 1 when there was one, else 0.
    int activate(int fd, int type);
    int activateTimers();
    void drainWakeUp();
    void updateDescriptor(int fd);
    quint32 nextGeneration();
    bool inDispatcherThread(const QObject *object) const;
    Timer *takeSpareTimer();
    void removeTimerAt(size_t index);
    void insertTimer(Timer *timer);

    int epollFd = -1;
    int wakeFd = -1;
    // Set from 0 to 1 by the first wakeUp() after a drain, so that a burst of posts writes the eventfd once.
    QAtomicInt wakeUps;
    QAtomicInt interrupted;
    bool postedPending = false;

    // Indexed by descriptor number.
    std::vector<Descriptor> descriptors;
    // Descriptors epoll refuses (regular files): ready on every iteration, as poll() reports them.
    std::vector<int> alwaysReady;
    std::vector<int> alwaysReadyScratch;
    quint32 lastGeneration = 0;

    // The last wait's result. A loop nested inside one of its deliveries takes over the rest of it through the
    // shared cursor, so that nothing is delivered twice and the buffer is never refilled under an outer loop.
    std::vector<epoll_event> events;
    int eventCount = 0;
    int nextEvent = 0;

    // Sorted by deadline; records are kept for reuse so that restarting a timer allocates nothing.
    std::vector<Timer *> timers;
    std::vector<Timer *> spareTimers;
    quint64 timerRound = 0;
};
