#pragma once

#include "framecodec.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(local_socket)

// The desktop program's end of the control channel: connects to the service, retries every 5 s while it
// cannot be reached, sends the screens' commands and turns the service's messages into signals.
class LocalSocket : public QObject
{
    Q_OBJECT

public:
    static constexpr int reconnectIntervalMs = 5000;

    // reconnectMs: the time between attempts while the service cannot be reached (reconnectIntervalMs in the
    // program).
    LocalSocket(QString name, int reconnectMs, QObject *parent);

    bool isConnected() const { return connected; }

signals:
    void signalVersions(QString versions);
    void signalDownloadedSuccess();
    void signalDownloadedWrong();
    void signalDownloadProgress(QString percent);
    void signalStatusCheckNetwork(quint8 status);
    void signalStatusCheckUID(quint8 status);
    void signalSuccessConnection();
    void signalErrorConnection();

public slots:
    void slotConnectToServer();
    void slotGetVersion();
    void slotUpdate();
    void slotCompleteUpdate();
    void slotCancelDownload();
    void slotLogin();
    void slotLogout();
    void slotCheckUID(QByteArray ba);

private slots:
    void slotReadyRead();
    void slotError(QLocalSocket::LocalSocketError error);
    void slotConnected();

private:
    void sendToServer(const QString &message);
    void analysisReceivedMessage(QString message);
    // The uid the peer of the connection runs as, or -1 when the kernel does not tell.
    qint64 peerUid() const;
    void connectionFailed(const QString &text);

    QLocalSocket *socket = nullptr;
    // What has been read but not yet decoded (in place of a pending block size: a frame is decoded only once
    // its whole body has arrived).
    frame::Decoder frameDecoder;
    QTimer reconnectTimer;
    QString serverName;
    QString lastError;
    bool connected = false;
};
