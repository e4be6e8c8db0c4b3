#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>

class QLocalSocket;
class QSocketNotifier;

Q_DECLARE_LOGGING_CATEGORY(second_start)

// A second start of the program asks the running one to bring its window forward. The running program listens
// on an abstract local socket (no file anyone could replace) and counts a connection only from root or from its
// own user; the second start likewise speaks only to a listener of root or of its own user. The request is the
// connection; what the second start writes before it closes is the desktop's launch id, if it had one.
class SecondStart : public QObject
{
    Q_OBJECT

public:
    SecondStart(const QString &name, QObject *parent);
    ~SecondStart() override;

    bool isListening() const { return listener >= 0; }

    // Called by a second start: true when a running program was asked.
    static bool askRunning(const QString &name, const QByteArray &launchId = QByteArray());

    // A request that has not closed by then counts without an id.
    static constexpr int requestTimeoutMs = 2000;

signals:
    // The launch id is empty when the start came without one (or with one that is not acceptable).
    void signalShowRequested(const QByteArray &launchId);

private slots:
    void slotIncoming();

private:
    void answer(QLocalSocket *request, const QByteArray &received);

    int listener = -1;
    QSocketNotifier *notifier = nullptr;
};

namespace secondstart {
// The socket address's path: a zero byte, then the name (the abstract namespace of the network namespace).
QByteArray abstractPath(const QString &name);
// Who may ask: root, or the user the program runs as.
bool permittedPeer(unsigned peerUid, unsigned ownUid);
} // namespace secondstart
