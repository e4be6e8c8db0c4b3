/*
 * Runs a Python script as a child process and takes the appearance of a marker file, whose path
 * the script is given, as the sign that it is up.
 */
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>

// Starts a stand-in server from tests/standin and waits until it listens; stops it when destroyed.
class StandinProcess
{
public:
    StandinProcess() = default;
    StandinProcess(const StandinProcess &) = delete;
    StandinProcess &operator=(const StandinProcess &) = delete;
    ~StandinProcess() { stop(); }

    bool start(const QString &script, const QStringList &arguments = {})
    {
        const QString dir = qEnvironmentVariable("STANDIN_DIR");
        // The process id keeps test programs running at the same time from sharing a marker.
        readyFile =
            QDir::tempPath() + QStringLiteral("/%1.%2.ready").arg(script).arg(QCoreApplication::applicationPid());
        // A leftover marker would end the wait below at once.
        QFile::remove(readyFile);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(
            QStringLiteral("/usr/bin/python3"),
            QStringList{QStringLiteral("-B"), dir + QLatin1Char('/') + script, QStringLiteral("--ready"), readyFile} +
                arguments);
        QElapsedTimer timer;
        timer.start();
        // Also ends when the process exits, so a script that fails early doesn't cost the full 10
        // seconds.
        while (!QFile::exists(readyFile) && timer.elapsed() < 10000 && process.state() != QProcess::NotRunning)
            QTest::qWait(20);
        return QFile::exists(readyFile);
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

private:
    QProcess process;
    QString readyFile;
};
