#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QtGlobal>

// The log of both programs: one line per Qt message in a daily file "log_yyyy-MM-dd" in the directory "log"
// next to the executable. Both programs' message handlers build their lines here; only the writer differs.
namespace logline {

using Clock = QDateTime (*)();

// The local time that stamps lines and picks the day's file; tests replace the clock.
QDateTime now();
void setClock(Clock clock);

// "DBG", "INF", "WRN", "CRT", "FTL"; empty text for any other type.
QString typeText(QtMsgType type);

// "yyyy-MM-dd hh:mm:ss.zzz | TYP | CATEGORY: message\n"; a null category gives empty text.
QString format(const QDateTime &time, QtMsgType type, const char *category, const QString &message);

// The start banner: blank lines (two for the service, one for the desktop program), then
// "----- START APP hh:mm:ss.zzz -----".
QString banner(int blankLines, const QTime &time);

QString fileName(const QDate &date);
QString directory();

// Appends the line unchanged to the day's file in directory, creating both as needed; false if the file
// could not be written.
bool append(const QString &directory, const QDate &date, const QString &line);

} // namespace logline

// Appends the line to today's file; a line that cannot be written is lost silently. Safe on any thread.
void writeToLog(const QString &line);
