#pragma once

#include "loglimiter.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

class QTimer;

// A failure that repeats on every retry (a daemon that does not answer, a directory that cannot be written)
// gives one line per kind and interval in the component's category; the repeats are counted and told in one
// summary line when the interval ends.
class ThrottledLog : public QObject
{
    Q_OBJECT

public:
    using Category = const QLoggingCategory &(*)();

    ThrottledLog(Category category, qint64 intervalMs, QObject *parent = nullptr);

    // Logs the line unless a line of the same kind was logged within the interval.
    void write(quint64 kind, const QString &line);

private:
    void writeSummaries();

    Category category;
    LogLimiter limiter;
    QHash<quint64, QString> lastLines;
    QElapsedTimer clock;
    QTimer *summaryTimer = nullptr;
};
