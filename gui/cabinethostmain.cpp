// dnsagentcabinet: the cabinet's web engine in a process of its own, started by the desktop program with a pipe
// on its stdin and stdout (cabinethost.h). Qt's web engine cannot be shut down inside a running program; the
// desktop program ends this one while its window is hidden.
#include "cabinethost.h"

#include <QApplication>
#include <QTextCodec>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<CabinetHost *> host{nullptr};
QtMessageHandler previous = nullptr;

// The host's messages go to the program's log, in its form, through the pipe; before the pipe is there, and for
// a fatal one, to stderr as usual.
void forwardMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    CabinetHost *to = host.load();
    if (!to || type == QtFatalMsg) {
        previous(type, context, message);
        return;
    }
    to->send(cabinetpipe::Command::Log,
             {QString::number(type), QString::fromUtf8(context.category ? context.category : "default"),
              message.left(4000)});
}

} // namespace

int main(int argc, char **argv)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    // The pipe on descriptors of its own, kept from the engine's processes; stdin then reads nothing and stdout
    // goes to stderr, so that a library's stray output cannot break a frame.
    const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || output < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
        ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("dnsagentcabinet: no pipe to the program");
        return 1;
    }
    ::close(null);
    // A write to a program that is gone fails instead of ending this one before its orderly quit.
    (void)std::signal(SIGPIPE, SIG_IGN); // cannot fail for a valid signal and SIG_IGN

    // As the desktop program: the engine refuses to run as root with its own sandbox.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    auto *cabinetHost = new CabinetHost(input, output);
    QObject::connect(cabinetHost, &CabinetHost::signalQuit, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    host.store(cabinetHost);
    previous = qInstallMessageHandler(forwardMessage);
    const int status = QApplication::exec();
    cabinetHost->endEngine();
    qInstallMessageHandler(previous);
    host.store(nullptr);
    delete cabinetHost;
    return status;
}
