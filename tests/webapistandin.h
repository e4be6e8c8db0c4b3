#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

// The stand-in web API (tests/standin/webapi.py, HTTPS on cloud.test = 127.0.0.4:443) for one test program:
// started once, told what to do through its config file, watched through its state file; requests it holds
// go on when released through its control file.
class WebApiStandin
{
public:
    ~WebApiStandin() { stop(); }

    bool start()
    {
        const QString ready = dir.filePath(QStringLiteral("ready"));
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-B"), qEnvironmentVariable("STANDIN_DIR") + QStringLiteral("/webapi.py"),
                       QStringLiteral("--config"), configPath(), QStringLiteral("--state"), statePath(),
                       QStringLiteral("--control"), controlPath(), QStringLiteral("--ready"), ready});
        return process.waitForStarted() && QTest::qWaitFor([&] { return QFile::exists(ready); }, 20000);
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // Replaces the config; returns once the stand-in has started its state afresh from it.
    void configure(QJsonObject config)
    {
        released = QJsonArray();
        replace(controlPath(), QJsonObject{{QStringLiteral("release"), released}});
        config[QStringLiteral("config_id")] = ++configId;
        replace(configPath(), config);
        QTRY_COMPARE_WITH_TIMEOUT(state().value(QLatin1String("config_id")).toInt(), configId, 10000);
    }

    // Lets the requests held under this name go on (a fault or a file with "hold": name).
    void release(const QString &name)
    {
        released.append(name);
        replace(controlPath(), QJsonObject{{QStringLiteral("release"), released}});
    }

    // The names of the requests held now.
    QStringList held() const
    {
        QStringList names;
        for (const QJsonValue &name : state().value(QLatin1String("held")).toArray())
            names << name.toString();
        return names;
    }

    QJsonObject state() const
    {
        QFile file(statePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // The calls that reached a method, "sendLog" (log uploads) left out.
    QJsonArray calls() const
    {
        QJsonArray calls;
        for (const QJsonValue &call : state().value(QLatin1String("calls")).toArray()) {
            if (call[QLatin1String("method")].toString() != QLatin1String("sendLog"))
                calls.append(call);
        }
        return calls;
    }

    QStringList methods() const
    {
        QStringList names;
        for (const QJsonValue &call : calls())
            names << call[QLatin1String("method")].toString();
        return names;
    }

    // The params of every "sendLog" received.
    QJsonArray uploads() const { return state().value(QLatin1String("logs")).toArray(); }

private:
    QString configPath() const { return dir.filePath(QStringLiteral("webapi-config.json")); }
    QString statePath() const { return dir.filePath(QStringLiteral("webapi-state.json")); }
    QString controlPath() const { return dir.filePath(QStringLiteral("webapi-control.json")); }

    // Written beside the file and renamed, so that the stand-in never reads half of it.
    static void replace(const QString &path, const QJsonObject &content)
    {
        QFile file(path + QStringLiteral(".new"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(content).toJson());
        file.close();
        QVERIFY(std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0);
    }

    QTemporaryDir dir;
    QProcess process;
    int configId = 0;
    QJsonArray released;
};
