#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QStringList>
#include <QtTest>

// The DNS forwarders' tests run on the event dispatcher the service gives them (Qt's own, as service/main.cpp
// chooses it), and any Qt warning while they run (two notifiers on one descriptor, say) fails them.
namespace forwardertest {

inline QStringList &warnings()
{
    static QStringList list;
    return list;
}

inline QtMessageHandler &previousHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

// Every message of the forwarders' own categories, for the tests of what they log.
inline QStringList &lines()
{
    static QStringList list;
    return list;
}

inline void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings().append(message);
    else if (context.category && qstrncmp(context.category, "DNSSNIFFER", 10) == 0)
        lines().append(message);
    if (previousHandler())
        previousHandler()(type, context, message);
}

inline QStringList takeWarnings()
{
    QStringList taken;
    taken.swap(warnings());
    return taken;
}

// For initTestCase(), after QtTest has installed its own handler.
inline void watchWarnings()
{
    previousHandler() = qInstallMessageHandler(recordWarnings);
}

inline bool onTheServiceDispatcher()
{
    return qstrcmp(QAbstractEventDispatcher::instance()->metaObject()->className(), "QEventDispatcherUNIX") == 0;
}

} // namespace forwardertest

#define FORWARDER_TEST_MAIN(TestClass)                                                                                 \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        qputenv("QT_NO_GLIB", "1");                                                                                    \
        QCoreApplication app(argc, argv);                                                                              \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
