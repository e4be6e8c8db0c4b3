#pragma once

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

// Records the messages of one logging category into a list, passing every message on to the handler before it.
// Installed once per test program.
namespace categorylog {
namespace detail {
inline QtMessageHandler previous = nullptr;
inline QByteArray category;
inline QStringList *lines = nullptr;

inline void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (lines && context.category && category == context.category)
        lines->append(message);
    previous(type, context, message);
}
} // namespace detail

inline void record(const char *category, QStringList *lines)
{
    detail::category = category;
    detail::lines = lines;
    if (!detail::previous)
        detail::previous = qInstallMessageHandler(detail::handle);
}
} // namespace categorylog
