#include "agentgui.h"
#include "constants.h"
#include "logging.h"
#include "runguard.h"

#include <QApplication>
#include <QTextCodec>

int main(int argc, char **argv)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    RunGuard guard(strInstanceKey);
    if (!guard.tryToRun())
        return 0;

    QApplication app(argc, argv);
    // Closing the window hides it in the tray; only the end of the session ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    Logging logging;
    auto *agent = new AgentGUI;
    const int result = QApplication::exec();
    delete agent;
    return result;
}
