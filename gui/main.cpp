#include "agentgui.h"
#include "constants.h"
#include "logging.h"
#include "runguard.h"
#include "terminationsignal.h"

#include <QApplication>
#include <QTextCodec>

#include <unistd.h>

int main(int argc, char **argv)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    RunGuard guard(strInstanceKey);
    if (!guard.tryToRun())
        return 0;

    // The web engine refuses to run as root with its own sandbox, and the installed program runs as root
    // through the sudo rule; as any other user the sandbox stays on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // No Qt::AA_ShareOpenGLContexts: the global context it makes at the start is made when the cabinet's engine
    // is loaded (cabinetengineloader.cpp).

    QApplication app(argc, argv);
    // Closing the window hides it in the tray; only the end of the session ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    Logging logging;
    TerminationSignal termination;
    QObject::connect(&termination, &TerminationSignal::signalTerminate, &app, &QCoreApplication::quit);
    auto *agent = new AgentGUI;
    const int result = QApplication::exec();
    // The pages, the web view and its page with them, go before the application releases the engine.
    delete agent;
    return result;
}
