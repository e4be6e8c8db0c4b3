#include "cabinethost.h"

#include "cabinetengine.h"
#include "cabinetengineloader.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cerrno>
#include <mutex>

#include <unistd.h>

Q_LOGGING_CATEGORY(cabinetHost, "CABINETHOST")

using cabinetpipe::Command;

namespace {
const QSize viewSize(950, 480);
// Should the program not embed it at once, somewhere no screen reaches.
const QPoint awayFromTheScreens(-20000, -20000);

std::mutex outputMutex;
} // namespace

CabinetHost::CabinetHost(int in, int out, QObject *parent) : QObject(parent), input(in), output(out)
{
    notifier = new QSocketNotifier(input, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &CabinetHost::readInput);
}

CabinetHost::~CabinetHost()
{
    endEngine();
    ::close(input);
}

void CabinetHost::endEngine()
{
    qApp->removeEventFilter(this);
    qApp->removeNativeEventFilter(this);
    delete engine;
    engine = nullptr;
    delete window;
    window = nullptr;
}

void CabinetHost::send(Command command, const QStringList &args)
{
    const QByteArray frame = cabinetpipe::encode(command, args);
    std::lock_guard<std::mutex> lock(outputMutex);
    for (qsizetype done = 0; done < frame.size();) {
        const ssize_t written = ::write(output, frame.constData() + done, size_t(frame.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // the program is gone: its end closes the input too, which ends this host
        done += written;
    }
}

void CabinetHost::readInput()
{
    char buffer[65536];
    const ssize_t got = ::read(input, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        notifier->setEnabled(false);
        emit signalQuit(0);
        return;
    }
    decoder.append(QByteArray(buffer, int(got)));
    for (;;) {
        QString text;
        const frame::Decoder::Result result = decoder.next(&text);
        if (result == frame::Decoder::Result::NeedMore)
            return;
        const std::optional<cabinetpipe::Message> message =
            result == frame::Decoder::Result::Message ? cabinetpipe::decode(text, cabinetpipe::Sender::Program)
                                                      : std::nullopt;
        if (!message || !handle(*message)) {
            qCCritical(cabinetHost) << "A BAD COMMAND FROM THE PROGRAM: THE ENGINE ENDS";
            notifier->setEnabled(false);
            emit signalQuit(1);
            return;
        }
        if (!notifier->isEnabled())
            return;
    }
}

bool CabinetHost::handle(const cabinetpipe::Message &message)
{
    const QStringList &args = message.args;
    if (message.command == Command::Start)
        return !engine && start(args[0], args.mid(1));
    if (message.command == Command::Quit) {
        notifier->setEnabled(false);
        emit signalQuit(0);
        return true;
    }
    if (!engine)
        return false;
    switch (message.command) {
    case Command::SetCookie:
        engine->setCookie(*cabinetpipe::cookieFromFields(args));
        break;
    case Command::Load:
        engine->load(QUrl(args[0]), args[1].toLatin1());
        break;
    case Command::Blank:
        engine->setBlank();
        break;
    case Command::Reload:
        engine->reload();
        break;
    case Command::Stop:
        engine->stop();
        break;
    case Command::DeleteCookies:
        engine->deleteAllCookies();
        send(Command::CookiesDeleted);
        break;
    default:
        return false;
    }
    return true;
}

bool CabinetHost::start(const QString &home, const QStringList &origins)
{
    // A window of its own that no window manager takes (the program reparents it into its page at once).
    window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    window->setFixedSize(viewSize);
    window->move(awayFromTheScreens);
    engine = cabinet::loadEngine(window, home, origins);
    if (!engine) {
        // Said in the log by the loader; nothing more is read.
        notifier->setEnabled(false);
        emit signalQuit(1);
        return true;
    }
    engine->view()->move(0, 0);

    const auto address = [](const QUrl &url) { return cabinetpipe::addressText(url.toString(QUrl::FullyEncoded)); };
    connect(engine, &CabinetEngine::urlChanged, this,
            [this, address](const QUrl &url) { send(Command::UrlChanged, {address(url)}); });
    connect(engine, &CabinetEngine::loadProgress, this,
            [this](int value) { send(Command::LoadProgress, {QString::number(qBound(0, value, 100))}); });
    connect(engine, &CabinetEngine::loadFinished, this,
            [this](bool ok) { send(Command::LoadFinished, {QLatin1String(ok ? "1" : "0")}); });
    connect(engine, &CabinetEngine::cabinetNavigation, this,
            [this, address](const QUrl &url) { send(Command::CabinetNavigation, {address(url)}); });
    connect(engine, &CabinetEngine::outsideNavigation, this,
            [this, address](const QUrl &url) { send(Command::OutsideNavigation, {address(url)}); });
    connect(engine, &CabinetEngine::refused, this, [this](const QString &kind, const QString &origin) {
        send(Command::Refused, {kind, origin});
    });
    connect(engine, &CabinetEngine::cookieAdded, this,
            [this](const QNetworkCookie &cookie) { send(Command::CookieAdded, cabinetpipe::cookieFields(cookie)); });
    connect(engine, &CabinetEngine::cookieRemoved, this,
            [this](const QNetworkCookie &cookie) { send(Command::CookieRemoved, cabinetpipe::cookieFields(cookie)); });

    // Created but not mapped until the program has taken it into its page: a compositing window manager
    // redirects a top-level window it has seen mapped into a pixmap of its own, which it no longer draws once
    // the window is another program's child, and the page would stay blank there.
    window->setAttribute(Qt::WA_NativeWindow);
    window->createWinId();
    qApp->installNativeEventFilter(this);
    // Without a window manager's help (it does not manage this window) a click gives it the keyboard.
    qApp->installEventFilter(this);
    send(Command::Window, {QString::number(window->winId())});
    return true;
}

bool CabinetHost::nativeEventFilter(const QByteArray &eventType, void *message, long *)
{
    if (!window || window->isVisible() || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_REPARENT_NOTIFY)
        return false;
    // Only the program reparents this window (no window manager takes it): embedded, it is mapped and drawing
    // from now on, while the PIN is typed; the program maps and unmaps it within its page from here.
    if (reinterpret_cast<const xcb_reparent_notify_event_t *>(event)->window == xcb_window_t(window->winId()))
        window->show();
    return false;
}

bool CabinetHost::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && window && !window->isActiveWindow() &&
        watched == window->windowHandle())
        window->windowHandle()->requestActivate();
    return QObject::eventFilter(watched, event);
}
