/*
 * Keeps one window per key, holding its end and a count. The first event of a key opens a window
 * and is logged; later ones only raise the count until the window ends. Then admit() logs again,
 * and takeEnded() turns counts into summaries.
 */
#include "loglimiter.h"

bool LogLimiter::admit(quint64 key, qint64 now)
{
    int dropped = 0;
    return admit(key, now, &dropped);
}

bool LogLimiter::admit(quint64 key, qint64 now, int *counted)
{
    const auto found = windows.find(key);
    if (found == windows.end()) {
        *counted = 0;
        windows.insert(key, Window{now + interval, 0});
        return true;
    }
    // The end lies outside the window: with an interval of 1000, after a line at 0 an event at 999
    // is counted and one at 1000 is logged.
    if (now < found->end) {
        ++found->count;
        return false;
    }
    *counted = found->count;
    *found = Window{now + interval, 0};
    return true;
}

QVector<LogLimiter::Summary> LogLimiter::takeEnded(qint64 now)
{
    QVector<Summary> ended;
    for (auto it = windows.begin(); it != windows.end();) {
        if (now < it->end) {
            ++it;
            continue;
        }
        if (it->count == 0) {
            it = windows.erase(it);
            continue;
        }
        ended.append(Summary{it.key(), it->count});
        *it = Window{now + interval, 0};
        ++it;
    }
    return ended;
}

qint64 LogLimiter::nextEnd() const
{
    qint64 earliest = -1;
    for (const Window &window : windows) {
        if (earliest < 0 || window.end < earliest)
            earliest = window.end;
    }
    return earliest;
}
