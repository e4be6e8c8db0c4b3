#pragma once

#include "framecodec.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

Q_DECLARE_LOGGING_CATEGORY(local_socket)

// The service's end of the control channel: turns the desktop program's messages into signals and sends it
// the service's messages. Only root and the permitted users are served; the most recent of them is the client.
class LocalServer : public QObject
{
    Q_OBJECT

public:
    explicit LocalServer(QString name, QObject *parent = nullptr);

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

    QLocalServer *localServer = nullptr;
    QPointer<QLocalSocket> clientConnection;
    // Holds what has been read from clientConnection but not yet decoded (in place of a pending block size:
    // a frame is decoded only once its whole body has arrived).
    frame::Decoder frameDecoder;
    bool reading = false;
};
