#pragma once

#include "framecodec.h"
#include "loglimiter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(local_socket)

// The service's end of the control channel: turns the desktop program's messages into signals and sends it
// the service's messages. Only root and the permitted users are served; the most recent of them is the client.
// A server that stops listening listens again at once, so that no other user can take over its socket's path.
class LocalServer : public QObject
{
    Q_OBJECT

public:
    explicit LocalServer(QString name, QObject *parent = nullptr);

    // Between attempts to listen again while listening fails.
    static constexpr int relistenRetryMs = 1000;
    // Lines that any local user can provoke (a refused connection, a stop) are written once per user and
    // interval; the others are counted in a line at the interval's end.
    static constexpr int logIntervalMs = 60000;
    void setLogInterval(int ms);

signals:
    void signalGetVersion();
    void signalUpdate();
    void signalCancelDownload();
    void signalCompleteUpdate();
    void signalLogin();
    void signalLogout();
    void signalCheckUID(QByteArray ba);

public slots:
    void slotVersions(QString strData);
    void slotDownloadedSuccess();
    void slotDownloadedWrong();
    void slotDownloadProgress(QString percent);
    void slotStatusCheckNetwork(quint8 status);
    void slotStatusCheckUID(quint8 status);

private slots:
    void slotNewConnection();
    void slotReadClient();

private:
    void sendToClient(const QString &message);
    void analysisReceivedMessage(QString message);
    bool peerIsPermitted(QLocalSocket *connection);
    void forgetClient(QLocalSocket *connection);
    void watchListener();
    void listenerGone(QObject *notifier);
    void listenAgain();
    void writeSummaries();

    QString name;
    QLocalServer *localServer = nullptr;
    QPointer<QLocalSocket> clientConnection;
    // Holds what has been read from clientConnection but not yet decoded (in place of a pending block size:
    // a frame is decoded only once its whole body has arrived).
    frame::Decoder frameDecoder;
    bool reading = false;

    QObject *listenerNotifier = nullptr; // only compared, never used: Qt owns and deletes it
    QTimer *retryTimer = nullptr;
    bool relistenFailed = false;
    QElapsedTimer clock;
    LogLimiter refusals{logIntervalMs}; // keyed by the peer's uid
    LogLimiter stops{logIntervalMs};
    QTimer *summaryTimer = nullptr;
    QStringList rejectedLogged; // the ignored entries of the setting as last logged
};
