#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM (a log-out, a shutdown, a package upgrade) into a signal on the event loop, so that the program
// ends through it: the pages and the web engine's profile are then released in order and its cookies reach the
// disk. The handler only writes a byte into a socket pair; the notifier reads it on the GUI thread.
class TerminationSignal : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignal(QObject *parent = nullptr);
    ~TerminationSignal() override;

signals:
    void signalTerminate();

private:
    void slotReadable();

    QSocketNotifier *notifier = nullptr;
};
