#pragma once

#include "cabinetprotocol.h"
#include "framecodec.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QStringList>

class CabinetEngine;
class QSocketNotifier;
class QWidget;

// The host side of the cabinet's engine (the program dnsagentcabinet): takes the desktop program's commands from
// the pipe it was started with, runs the engine with its view in a window of its own, which the program embeds,
// and reports the engine's signals, its cookie store's changes and its log messages back. Commands come from the
// parent alone: its stdin, no socket anyone else could connect to.
class CabinetHost : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    // input and output: the pipe's two ends, owned from here on.
    CabinetHost(int input, int output, QObject *parent = nullptr);
    ~CabinetHost() override;

    // Deletes the engine's view and page, before the application releases the engine's profile (which writes
    // its cookies).
    void endEngine();

    // Sends one report; any thread (the engine logs from its own), whole frames never interleaved.
    void send(cabinetpipe::Command command, const QStringList &args = QStringList());

    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

signals:
    // The program said so, or is gone, or spoke out of turn.
    void signalQuit(int status);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void readInput();
    bool handle(const cabinetpipe::Message &message);
    bool start(const QString &home, const QStringList &origins);

    int input;
    int output;
    QSocketNotifier *notifier = nullptr;
    frame::Decoder decoder;
    QWidget *window = nullptr;
    CabinetEngine *engine = nullptr;
};
