#pragma once

#include "logline.h"

#include <QString>
#include <QtGlobal>

class QMessageLogContext;

// The desktop program's message handler: the same lines as the service's, written by writeToLog (in
// common/logline.h) to the day's file only; the desktop program uploads nothing.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Constructed once by main after the application object: writes the start banner, installs the handler.
class Logging
{
public:
    Logging();
};
