#pragma once

#include <QHash>
#include <QVector>
#include <QtGlobal>

// Keeps a log line that anyone can provoke (a refused connection, say) from flooding the log and its upload:
// one line per key and interval, the rest counted for a summary when the interval ends, or for the next line
// to tell. Plain data without a timer or a thread of its own: the owner keeps the clock, on whichever thread it
// runs, and an event that is only counted allocates nothing.
class LogLimiter
{
public:
    struct Summary
    {
        quint64 key;
        int count; // events that were counted, not logged, within the interval
    };

    explicit LogLimiter(qint64 intervalMs) : interval(intervalMs) {}
    void setInterval(qint64 intervalMs) { interval = intervalMs; }
    qint64 intervalMs() const { return interval; }

    // True when the event of `key` at `now` (ms of a monotonic clock) is to be logged, false when it is counted.
    // Take the summaries of ended intervals first (takeEnded): an ended interval's count is dropped here.
    bool admit(quint64 key, qint64 now);
    // The same for lines that tell the count themselves, without summaries (no takeEnded): when the event is to
    // be logged, *counted is how many events of the key were counted since its last line.
    bool admit(quint64 key, qint64 now, int *counted);

    // The intervals that have ended by `now` and counted events. Each of their keys opens a new interval at
    // once, so a steady stream gives one line per interval; keys whose interval counted nothing are forgotten.
    QVector<Summary> takeEnded(qint64 now);

    // When the earliest open interval ends, or -1 when none is open.
    qint64 nextEnd() const;

private:
    struct Window
    {
        qint64 end;
        int count;
    };

    qint64 interval;
    QHash<quint64, Window> windows;
};
