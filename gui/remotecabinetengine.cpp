#include "remotecabinetengine.h"

#include <QEvent>
#include <QLoggingCategory>
#include <QProcess>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

Q_LOGGING_CATEGORY(remoteCabinet, "BROWSER")

using cabinetpipe::Command;

namespace {
// Where the page's view sits (the form's wev_mobileBrowser).
const QRect viewGeometry(0, 138, 950, 480);

void logFromHost(const QStringList &args)
{
    // The host's own messages, into the program's log under the host's category.
    const QByteArray category = args[1].toUtf8();
    const QMessageLogger logger(nullptr, 0, nullptr, category.constData());
    switch (QtMsgType(args[0].toInt())) {
    case QtDebugMsg:
        logger.debug().noquote() << args[2];
        break;
    case QtInfoMsg:
        logger.info().noquote() << args[2];
        break;
    case QtWarningMsg:
        logger.warning().noquote() << args[2];
        break;
    default:
        logger.critical().noquote() << args[2];
        break;
    }
}
} // namespace

RemoteCabinetEngine::RemoteCabinetEngine(QWidget *parent, QString cabinet, QStringList allowed, QString hostProgram)
    : CabinetEngine(parent), parentWidget(parent), home(std::move(cabinet)), origins(std::move(allowed)),
      program(std::move(hostProgram))
{
    prepare();
}

// The program is ending: its event loop is over, so the host's orderly quit (the engine's cookies written to
// its profile) is waited for here, within the grace.
RemoteCabinetEngine::~RemoteCabinetEngine()
{
    release();
    if (display)
        xcb_disconnect(display);
    if (host) {
        disconnect(host, nullptr, this, nullptr);
        send(Command::Quit);
        host->closeWriteChannel();
        if (!host->waitForFinished(quitGraceMs))
            host->kill();
        host->waitForFinished(quitGraceMs);
    }
}

void RemoteCabinetEngine::prepare()
{
    if (host)
        return;
    host = new QProcess(this);
    host->setProgram(program);
    // The engine's own lines (the browser's, below Qt) go where the program's own stderr goes.
    host->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(host, &QProcess::readyReadStandardOutput, this, &RemoteCabinetEngine::readHost);
    connect(host, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            lost(QStringLiteral("CANNOT START THE CABINET'S ENGINE: ") + host->errorString());
    });
    connect(host, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                lost(status == QProcess::CrashExit
                         ? QStringLiteral("THE CABINET'S ENGINE CRASHED")
                         : QStringLiteral("THE CABINET'S ENGINE ENDED WITH STATUS %1").arg(code));
            });
    decoder.clear();
    deletionUnderWay = false;
    host->start(QIODevice::ReadWrite);
    send(Command::Start, QStringList{home} + origins);
    for (const QNetworkCookie &cookie : cookieJar.cookies())
        send(Command::SetCookie, cabinetpipe::cookieFields(cookie));
    qCDebug(remoteCabinet) << "ENGINE STARTING";
}

void RemoteCabinetEngine::discard()
{
    if (!host)
        return;
    release();
    QProcess *process = host;
    host = nullptr;
    disconnect(process, nullptr, this, nullptr);
    retire(process);
}

void RemoteCabinetEngine::load(const QUrl &url, const QByteArray &authorization)
{
    prepare();
    // The header's bytes as they are, one character each.
    send(Command::Load, {url.toString(QUrl::FullyEncoded), QString::fromLatin1(authorization)});
}

void RemoteCabinetEngine::setBlank()
{
    send(Command::Blank);
}

void RemoteCabinetEngine::reload()
{
    send(Command::Reload);
}

void RemoteCabinetEngine::stop()
{
    send(Command::Stop);
}

void RemoteCabinetEngine::deleteAllCookies()
{
    cookieJar.clear();
    if (host) {
        send(Command::DeleteCookies);
        deletionUnderWay = true;
        return;
    }
    // The profile's files may hold cookies of a former run: a host of its own deletes them and ends.
    prepare();
    send(Command::DeleteCookies);
    discard();
}

void RemoteCabinetEngine::setCookie(const QNetworkCookie &cookie)
{
    cookieJar.add(cookie);
    send(Command::SetCookie, cabinetpipe::cookieFields(cookie));
}

void RemoteCabinetEngine::send(Command command, const QStringList &args)
{
    if (!host)
        return;
    const QByteArray frame = cabinetpipe::encode(command, args);
    if (frame.isEmpty()) {
        qCWarning(remoteCabinet) << "A COMMAND TOO LONG FOR THE CABINET'S ENGINE WAS DROPPED";
        return;
    }
    host->write(frame);
}

void RemoteCabinetEngine::readHost()
{
    QProcess *process = host;
    decoder.append(process->readAllStandardOutput());
    // A report may lead the browser to discard this host: what follows it is no longer read.
    while (host == process) {
        QString text;
        const frame::Decoder::Result result = decoder.next(&text);
        if (result == frame::Decoder::Result::NeedMore)
            return;
        const std::optional<cabinetpipe::Message> message = result == frame::Decoder::Result::Message
                                                                ? cabinetpipe::decode(text, cabinetpipe::Sender::Host)
                                                                : std::nullopt;
        if (!message || !handle(*message)) {
            // Not the host this program speaks with (another build, or a broken one): it is ended.
            lost(QStringLiteral("A BAD FRAME FROM THE CABINET'S ENGINE: IT IS ENDED"));
            return;
        }
    }
}

bool RemoteCabinetEngine::handle(const cabinetpipe::Message &message)
{
    const QStringList &args = message.args;
    switch (message.command) {
    case Command::Window:
        return !container && embed(WId(args[0].toULongLong()));
    case Command::UrlChanged:
        emit urlChanged(QUrl(args[0]));
        break;
    case Command::LoadProgress:
        emit loadProgress(args[0].toInt());
        break;
    case Command::LoadFinished:
        emit loadFinished(args[0] == QLatin1String("1"));
        break;
    case Command::CabinetNavigation:
        emit cabinetNavigation(QUrl(args[0]));
        break;
    case Command::OutsideNavigation:
        emit outsideNavigation(QUrl(args[0]));
        break;
    case Command::Refused:
        emit refused(args[0], args[1]);
        break;
    case Command::CookieAdded:
        if (!deletionUnderWay && !cookieJar.add(*cabinetpipe::cookieFromFields(args)))
            qCWarning(remoteCabinet) << "TOO MANY COOKIES: ONE IS NOT KEPT FOR THE NEXT OPENING";
        break;
    case Command::CookieRemoved:
        cookieJar.remove(*cabinetpipe::cookieFromFields(args));
        break;
    case Command::CookiesDeleted:
        deletionUnderWay = false;
        break;
    case Command::Log:
        logFromHost(args);
        break;
    default:
        return false;
    }
    return true;
}

bool RemoteCabinetEngine::embed(WId id)
{
    hostWindow = QWindow::fromWinId(id);
    if (!hostWindow)
        return false;
    container = QWidget::createWindowContainer(hostWindow, parentWidget);
    container->setObjectName(QStringLiteral("wev_mobileBrowser"));
    container->setGeometry(viewGeometry);
    container->show();
    topWindow = container->window()->windowHandle();
    if (topWindow)
        topWindow->installEventFilter(this);
    return true;
}

// A click gives the host's window the keyboard with the X input focus set on it, inside this program's window.
// A click on this program's own widgets afterwards asks the window manager to activate its window, which it
// already takes for active, so most do nothing and the keys would go on into the page: the focus is taken back
// here. Clicks in the page go to the host, so every press seen here is on this program's own widgets.
bool RemoteCabinetEngine::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && watched == topWindow && hostWindow) {
        if (!display) {
            display = xcb_connect(nullptr, nullptr);
            if (xcb_connection_has_error(display)) {
                xcb_disconnect(display);
                display = nullptr;
                return QObject::eventFilter(watched, event);
            }
        }
        const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
            xcb_get_input_focus_reply(display, xcb_get_input_focus(display), nullptr), &std::free);
        if (focus && focus->focus == xcb_window_t(hostWindow->winId())) {
            xcb_set_input_focus(display, XCB_INPUT_FOCUS_PARENT, xcb_window_t(topWindow->winId()), XCB_CURRENT_TIME);
            xcb_flush(display);
        }
    }
    return QObject::eventFilter(watched, event);
}

void RemoteCabinetEngine::release()
{
    if (!container)
        return;
    // Unmapped and given back to the root before the container's own window goes, which would take the host's
    // along while the host still uses it.
    hostWindow->setVisible(false);
    hostWindow->setParent(nullptr);
    delete container;
    container = nullptr;
    hostWindow = nullptr;
    forgetTopWindow();
}

void RemoteCabinetEngine::forgetTopWindow()
{
    if (topWindow)
        topWindow->removeEventFilter(this);
    topWindow = nullptr;
}

void RemoteCabinetEngine::retire(QProcess *process)
{
    process->write(cabinetpipe::encode(Command::Quit));
    process->closeWriteChannel();
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process, &QObject::deleteLater);
    QTimer::singleShot(quitGraceMs, process, [process] {
        qCDebug(remoteCabinet) << "THE CABINET'S ENGINE DID NOT QUIT IN TIME: KILLED";
        process->kill();
    });
}

void RemoteCabinetEngine::lost(const QString &reason)
{
    if (!host)
        return;
    qCCritical(remoteCabinet).noquote() << reason;
    QProcess *process = host;
    host = nullptr;
    disconnect(process, nullptr, this, nullptr);
    // Its window is gone or going with it: the container goes too, and nothing is started again until the next
    // opening asks for it.
    if (container) {
        delete container;
        container = nullptr;
        hostWindow = nullptr;
        forgetTopWindow();
    }
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
    } else {
        process->kill();
        connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process, &QObject::deleteLater);
    }
    emit ended();
}
