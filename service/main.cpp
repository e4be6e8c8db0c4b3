#include "agentdns.h"
#include "constants.h"
#include "logging.h"
#include "logline.h"
#include "runguard.h"

#include <QCoreApplication>
#include <QTextCodec>

int main(int argc, char **argv)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    RunGuard guard(strInstanceKey);
    if (!guard.tryToRun())
        return 0;

    QCoreApplication app(argc, argv);
    Logging::writeLog(logline::banner(2, logline::now().time()));
    qInstallMessageHandler(messageHandler);
    auto *agent = new AgentDNS(nullptr);
    const int result = QCoreApplication::exec();
    delete agent;
    return result;
}
