#pragma once

#include "cabinetcookies.h"
#include "cabinetengine.h"
#include "cabinetprotocol.h"
#include "framecodec.h"

#include <QPointer>
#include <qwindowdefs.h>

class QProcess;
class QWindow;
struct xcb_connection_t;

// The cabinet's engine in a process of its own (dnsagentcabinet, beside the program), its view's window embedded
// into the page. Qt's web engine cannot be shut down inside a running program: ending the host is what gives its
// memory back while the window is hidden. The host takes commands on its stdin only, from this program; its
// reports come back on its stdout. Cookies outlive a host here, in memory: a new host gets them before its
// first load.
class RemoteCabinetEngine : public CabinetEngine
{
    Q_OBJECT

public:
    RemoteCabinetEngine(QWidget *parent, QString home, QStringList origins, QString program);
    ~RemoteCabinetEngine() override;

    QWidget *view() const override { return container; }
    // Starts the host with nothing loaded.
    void prepare() override;
    // Ends the host: an orderly quit, which writes the engine's own files, then a kill after a grace.
    void discard() override;
    bool isDiscarded() const override { return host == nullptr; }
    void load(const QUrl &url, const QByteArray &authorization) override;
    void setBlank() override;
    void reload() override;
    void stop() override;
    void deleteAllCookies() override;
    void setCookie(const QNetworkCookie &cookie) override;

    const CabinetCookies &cookies() const { return cookieJar; }

    // How long an ending host has for its orderly quit.
    static constexpr int quitGraceMs = 5000;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void send(cabinetpipe::Command command, const QStringList &args = QStringList());
    void readHost();
    bool handle(const cabinetpipe::Message &message);
    bool embed(WId id);
    void release();
    void forgetTopWindow();
    void retire(QProcess *process);
    void lost(const QString &reason);

    QWidget *parentWidget = nullptr;
    QString home;
    QStringList origins;
    QString program;
    QProcess *host = nullptr;
    frame::Decoder decoder;
    QWidget *container = nullptr;
    QWindow *hostWindow = nullptr;
    // The program's window that holds the page, watched for clicks that take the keyboard back from the host.
    QPointer<QWindow> topWindow;
    xcb_connection_t *display = nullptr;
    CabinetCookies cookieJar;
    // Between a deletion sent and the host's word that it is done, added cookies are ones the deletion removes.
    bool deletionUnderWay = false;
};
