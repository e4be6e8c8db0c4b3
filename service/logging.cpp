#include "logging.h"

#include "logline.h"
#include "userdata.h"
#include "webclient.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QQueue>
#include <QThread>

#include <cstring>

Q_LOGGING_CATEGORY(logging_upload, "LOGGING")

namespace logupload {

bool isNetworkLayer(const char *category)
{
    return category && std::strncmp(category, "qt.network", 10) == 0;
}

} // namespace logupload

namespace {

// Set while this thread runs upload code: whatever that code logs goes to the file only.
thread_local bool uploading = false;

class UploadScope
{
public:
    UploadScope() : previous(uploading) { uploading = true; }
    ~UploadScope() { uploading = previous; }

private:
    const bool previous;
};

// Lives on the main thread, where the web client lives; touched only there.
class Uploader
{
public:
    static Uploader &instance()
    {
        static Uploader uploader;
        return uploader;
    }

    void enqueue(const QString &line)
    {
        {
            UploadScope scope;
            if (queue.size() >= logupload::maxQueued) {
                ++dropped;
                return;
            }
            queue.enqueue(webapi::logBody(UserData::getUID(), line));
            pump();
        }
        reportDropped();
    }

    void setClient(WebClient *web)
    {
        {
            UploadScope scope;
            client = web;
            ++generation; // the replies of an earlier client no longer count
            inFlight = 0;
            pump();
        }
        reportDropped();
    }

private:
    void pump()
    {
        if (!client)
            return;
        while (inFlight < logupload::maxInFlight && !queue.isEmpty()) {
            QNetworkReply *reply = client->post(queue.dequeue());
            ++inFlight;
            QObject::connect(reply, &QNetworkReply::finished, client, [this, reply, round = generation] {
                {
                    UploadScope scope;
                    reply->deleteLater();
                    if (round != generation)
                        return;
                    --inFlight;
                    pump();
                }
                reportDropped();
            });
        }
    }

    // Said once the queue has room again, outside the upload scope, so that the line is uploaded too.
    void reportDropped()
    {
        if (dropped == 0 || queue.size() >= logupload::maxQueued)
            return;
        const int count = dropped;
        dropped = 0;
        qCDebug(logging_upload).noquote() << "LOG LINES NOT UPLOADED:" << count;
    }

    QPointer<WebClient> client;
    QQueue<QByteArray> queue;
    int inFlight = 0;
    int dropped = 0;
    int generation = 0;
};

} // namespace

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = logline::format(logline::now(), type, context.category, message);
    if (uploading || logupload::isNetworkLayer(context.category))
        writeToLog(line);
    else
        Logging::writeLog(line);
}

void Logging::writeLog(QString line)
{
    writeToLog(line);
    sendLog(line);
}

void Logging::setWebClient(WebClient *web)
{
    Uploader::instance().setClient(web);
}

void Logging::sendLog(QString line)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread()) {
        Uploader::instance().enqueue(line);
        return;
    }
    // A message of another thread: the upload is made on the main thread, in the order the lines came.
    QMetaObject::invokeMethod(
        app, [line] { Uploader::instance().enqueue(line); }, Qt::QueuedConnection);
}
