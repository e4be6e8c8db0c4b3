#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

class QMessageLogContext;
class WebClient;

// The process-wide Qt message handler: every message becomes one line of the day's log file and one upload.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The service's line writer: the day's file, then the web API ("sendLog") with the device UID.
class Logging : public QObject
{
    Q_OBJECT

public:
    Logging() = delete;

    // Appends the line to today's file, then uploads it.
    static void writeLog(QString line);
    // Posts the upload request for the line and returns at once; its reply is not read.
    static void sendLog(QString line);

    // The program's web client, which carries the uploads; until it is given (and once it is gone) lines
    // wait in the queue below.
    static void setWebClient(WebClient *web);
};

namespace logupload {

// At most this many uploads are in flight; further lines wait in a queue of at most maxQueued lines.
// Beyond that lines are not uploaded (they are in the file); once the queue has room again one line
// "LOG LINES NOT UPLOADED: n" is logged, and uploaded, in their place.
constexpr int maxInFlight = 6;
constexpr int maxQueued = 500;

// Messages that must not be uploaded: the network layer's own (they may be caused by an upload, on any
// thread), so that uploads never feed on themselves. They are still written to the file.
bool isNetworkLayer(const char *category);

} // namespace logupload
