/*
 * Carries SIGTERM out of the signal handler into the event loop, where slotReadable emits
 * signalTerminate. The socket pair is shared by the whole file because a handler gets no object,
 * so only one TerminationSignal may exist at a time.
 */
#include "terminationsignal.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(termination_signal, "TERMINATION")

namespace {
int pipeEnds[2] = {-1, -1};

void onSignal(int)
{
    // The handler can interrupt code that is about to read errno, and write may change it.
    const int saved = errno;
    const char byte = 1;
    // Nothing to do if it fails: a byte already waiting gives the same wake-up.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &byte, 1);
    errno = saved;
}
} // namespace

TerminationSignal::TerminationSignal(QObject *parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pipeEnds) != 0) {
        qCDebug(termination_signal) << "NO SOCKET PAIR: SIGTERM ends the program at once";
        return;
    }
    notifier = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignal::slotReadable);
    // The handler goes in last, when the pair and its notifier are ready for a byte.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignal::~TerminationSignal()
{
    if (pipeEnds[0] < 0)
        return;
    (void)::signal(SIGTERM, SIG_DFL); // cannot fail for a valid signal and SIG_DFL
    // SIGTERM no longer reaches onSignal, so the ends can close without a late write to a reused
    // descriptor; the notifier goes before the descriptor it watches.
    delete notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignal::slotReadable()
{
    char buffer[16];
    // Emptying the socket merges signals that arrived close together into one signalTerminate, and
    // keeps the notifier from firing again for old bytes.
    while (::read(pipeEnds[1], buffer, sizeof buffer) > 0) {
    }
    qCDebug(termination_signal) << "SIGTERM";
    emit signalTerminate();
}
