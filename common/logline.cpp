#include "logline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <atomic>

namespace logline {

namespace {
std::atomic<Clock> clock{nullptr};
}

QDateTime now()
{
    const Clock current = clock.load();
    return current ? current() : QDateTime::currentDateTime();
}

void setClock(Clock replacement)
{
    clock.store(replacement);
}

QString typeText(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DBG");
    case QtWarningMsg:
        return QStringLiteral("WRN");
    case QtCriticalMsg:
        return QStringLiteral("CRT");
    case QtFatalMsg:
        return QStringLiteral("FTL");
    case QtInfoMsg:
        return QStringLiteral("INF");
    }
    return QString();
}

QString format(const QDateTime &time, QtMsgType type, const char *category, const QString &message)
{
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz | ")) + typeText(type) + QStringLiteral(" | ") +
           QString::fromUtf8(category) + QStringLiteral(": ") + message + QLatin1Char('\n');
}

QString banner(int blankLines, const QTime &time)
{
    return QString(blankLines, QLatin1Char('\n')) + QStringLiteral("----- START APP ") +
           time.toString(QStringLiteral("hh:mm:ss.zzz")) + QStringLiteral(" -----\n");
}

QString fileName(const QDate &date)
{
    return QStringLiteral("log_") + date.toString(QStringLiteral("yyyy-MM-dd"));
}

QString directory()
{
    return QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("log");
}

bool append(const QString &directory, const QDate &date, const QString &line)
{
    QDir().mkpath(directory);
    // Opened and closed for every line: no handle stays open, and each line is one write in append mode,
    // so lines from several threads do not mix.
    QFile file(directory + QDir::separator() + fileName(date));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return false;
    const QByteArray bytes = line.toUtf8();
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    return written;
}

} // namespace logline

void writeToLog(const QString &line)
{
    // Without an application object there is no directory to write to (and asking for it would log).
    if (!QCoreApplication::instance())
        return;
    logline::append(logline::directory(), logline::now().date(), line);
}
