#include "agentgui.h"
#include "cabinetengineloader.h"
#include "constants.h"
#include "desktoplaunch.h"
#include "logging.h"
#include "runguard.h"
#include "secondstart.h"
#include "terminationsignal.h"

#include <QApplication>
#include <QTextCodec>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

QtMessageHandler qtHandler = nullptr;
// What the platform said while the application object was made: told on only if it starts after all.
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage> held;

// While the application object is made: a display that cannot be opened ends the program with one line that
// says so, in place of Qt's abort with a page of advice on plugins.
void startupMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray category(context.category ? context.category : "");
    if (type != QtFatalMsg && category.startsWith("qt.qpa")) {
        held.append({type, category, message});
        return;
    }
    if (type == QtFatalMsg) {
        QString reason = message.section(QLatin1Char('.'), 0, 0);
        for (const HeldMessage &m : qAsConst(held)) {
            if (m.text.startsWith(QLatin1String("could not connect to display")))
                reason = m.text;
        }
        // The program ends here: a failed write to stderr has nowhere else to be told.
        // NOLINTNEXTLINE(cert-err33-c)
        std::fprintf(stderr,
                     "dnsagentgui: cannot open the display \"%s\" (%s): the X server does not admit this user; "
                     "in a Wayland session the desktop user admits root with \"xhost +si:localuser:root\"\n",
                     qgetenv("DISPLAY").constData(), reason.toLocal8Bit().constData());
        std::fflush(stderr); // NOLINT(cert-err33-c)
        ::_exit(1);
    }
    qtHandler(type, context, message);
}

void releaseStartupMessages()
{
    qInstallMessageHandler(qtHandler);
    for (const HeldMessage &m : qAsConst(held)) {
        const QMessageLogContext context(nullptr, 0, nullptr, m.category.constData());
        qtHandler(m.type, context, m.text);
    }
    held.clear();
}

} // namespace

int main(int argc, char **argv)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    // A start from the desktop's menu: the launch's id, for the window that answers it. Qt would keep it for the
    // first window shown, which with a tray is none.
    const QByteArray launchId = desktoplaunch::chosen(qgetenv("DESKTOP_STARTUP_ID"), qgetenv("XDG_ACTIVATION_TOKEN"));
    qunsetenv("DESKTOP_STARTUP_ID");
    qunsetenv("XDG_ACTIVATION_TOKEN");

    RunGuard guard(strInstanceKey);
    if (!guard.tryToRun()) {
        // The running program brings its window forward, as the answer to this launch.
        SecondStart::askRunning(strSecondStart, launchId);
        return 0;
    }

    // The web engine refuses to run as root with its own sandbox, and the installed program runs as root
    // through the sudo rule; as any other user the sandbox stays on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // No Qt::AA_ShareOpenGLContexts: the global context it makes at the start is made when the cabinet's engine
    // is loaded (cabinetengineloader.cpp).

    qtHandler = qInstallMessageHandler(startupMessage);
    QApplication app(argc, argv);
    releaseStartupMessages();
    // With the cabinet's engine in a process of its own the program draws nothing with OpenGL: its windows
    // need no OpenGL surface, whose driver (under Xvfb Mesa's software one, with LLVM) would take some 60 MiB
    // from the first window shown on.
    if (cabinet::engineRunsApart())
        QApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    // Closing the window hides it in the tray; only the end of the session ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // The program has started: the desktop's launch feedback ends.
    desktoplaunch::finish(launchId);
    Logging logging;
    TerminationSignal termination;
    QObject::connect(&termination, &TerminationSignal::signalTerminate, &app, &QCoreApplication::quit);
    auto *agent = new AgentGUI;
    const int result = QApplication::exec();
    // The pages, the web view and its page with them, go before the application releases the engine.
    delete agent;
    return result;
}
