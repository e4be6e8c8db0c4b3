/*
 * Logs a line at once if the limiter admits its kind; the repeats it counts come out as summaries,
 * from the timer or the next write().
 */
#include "throttledlog.h"

#include <QTimer>

ThrottledLog::ThrottledLog(Category logCategory, qint64 intervalMs, QObject *parent)
    : QObject(parent), category(logCategory), limiter(intervalMs)
{
    clock.start();
    summaryTimer = new QTimer(this);
    summaryTimer->setSingleShot(true);
    connect(summaryTimer, &QTimer::timeout, this, &ThrottledLog::writeSummaries);
}

void ThrottledLog::write(quint64 kind, const QString &line)
{
    // Must precede the insert: a summary due now then quotes the ended interval's last line, not
    // this one.
    writeSummaries();
    lastLines.insert(kind, line);
    if (limiter.admit(kind, clock.elapsed()))
        qCDebug(category).noquote() << line;
    // Arms the timer if this line opened an interval.
    if (!summaryTimer->isActive())
        writeSummaries();
}

void ThrottledLog::writeSummaries()
{
    const qint64 now = clock.elapsed();
    for (const LogLimiter::Summary &summary : limiter.takeEnded(now))
        qCDebug(category).noquote() << QStringLiteral("%1 (%2 more times within %3 s)")
                                           .arg(lastLines.value(summary.key))
                                           .arg(summary.count)
                                           .arg(limiter.intervalMs() / 1000);
    const qint64 next = limiter.nextEnd();
    // A negative value means no interval is open.
    if (next >= 0)
        summaryTimer->start(int(qMax<qint64>(0, next - now)));
    else
        summaryTimer->stop();
}
