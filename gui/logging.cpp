#include "logging.h"

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    writeToLog(logline::format(logline::now(), type, context.category, message));
}

Logging::Logging()
{
    writeToLog(logline::banner(1, logline::now().time()));
    qInstallMessageHandler(messageHandler);
}
