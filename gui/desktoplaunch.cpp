#include "desktoplaunch.h"

#include <QGuiApplication>
#include <QTextCodec>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace desktoplaunch {

bool acceptable(const QByteArray &id)
{
    if (id.isEmpty() || id.size() > maxIdLength)
        return false;
    for (const char c : id) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return false;
    }
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(id.constData(), id.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

QByteArray chosen(const QByteArray &startupId, const QByteArray &activationToken)
{
    if (acceptable(startupId))
        return startupId;
    return acceptable(activationToken) ? activationToken : QByteArray();
}

quint32 timestamp(const QByteArray &id)
{
    const int at = id.lastIndexOf("_TIME");
    if (at < 0)
        return 0;
    const QByteArray digits = id.mid(at + 5);
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return 0;
    }
    bool ok = false;
    const quint32 value = digits.toUInt(&ok);
    return ok ? value : 0;
}

QByteArray removeMessage(const QByteArray &id)
{
    if (!id.contains(' ') && !id.contains('"') && !id.contains('\\'))
        return "remove: ID=" + id;
    QByteArray quoted = id;
    quoted.replace('\\', "\\\\").replace('"', "\\\"");
    return "remove: ID=\"" + quoted + '"';
}

QList<QByteArray> messagePieces(const QByteArray &message)
{
    constexpr int pieceSize = 20;
    QByteArray whole = message;
    whole.append('\0');
    QList<QByteArray> pieces;
    for (int at = 0; at < whole.size(); at += pieceSize) {
        QByteArray piece = whole.mid(at, pieceSize);
        piece.append(QByteArray(pieceSize - piece.size(), '\0'));
        pieces.append(piece);
    }
    return pieces;
}

namespace {

// A connection of its own to the program's display: requests a toolkit has no call for, made in the order given.
class Display
{
public:
    Display()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return;
        int screenNumber = 0;
        connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection))
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        if (screens.rem)
            root = screens.data->root;
    }
    ~Display()
    {
        if (connection) {
            xcb_flush(connection);
            xcb_disconnect(connection);
        }
    }
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    bool usable() const { return root != XCB_NONE; }

    xcb_atom_t atom(const char *name)
    {
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_NONE);
    }

    void sendToRoot(const xcb_client_message_event_t &event, uint32_t mask)
    {
        xcb_send_event(connection, 0, root, mask, reinterpret_cast<const char *>(&event));
    }

    xcb_connection_t *connection = nullptr;
    xcb_window_t root = XCB_NONE;
};

xcb_client_message_event_t clientMessage(xcb_window_t window, xcb_atom_t type, uint8_t format)
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof(event));
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = format;
    event.window = window;
    event.type = type;
    return event;
}

// The startup-notification messages go to the root window with a window of the sender's as theirs.
void sendRemove(Display &display, xcb_window_t window, const QByteArray &id)
{
    const xcb_atom_t begin = display.atom("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = display.atom("_NET_STARTUP_INFO");
    bool first = true;
    for (const QByteArray &piece : messagePieces(removeMessage(id))) {
        xcb_client_message_event_t event = clientMessage(window, first ? begin : more, 8);
        std::memcpy(event.data.data8, piece.constData(), sizeof(event.data.data8));
        display.sendToRoot(event, XCB_EVENT_MASK_PROPERTY_CHANGE);
        first = false;
    }
}

} // namespace

void finish(const QByteArray &id)
{
    if (!acceptable(id))
        return;
    Display display;
    if (!display.usable())
        return;
    // Any window of this connection will do as the messages' own: the root's input-only child made for them.
    const xcb_window_t window = xcb_generate_id(display.connection);
    xcb_create_window(display.connection, 0, window, display.root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    sendRemove(display, window, id);
    xcb_destroy_window(display.connection, window);
}

void activate(QWidget *window, const QByteArray &id)
{
    if (!acceptable(id) || !window->isWindow())
        return;
    Display display;
    if (!display.usable())
        return;
    const auto target = xcb_window_t(window->winId());
    // Some window managers take a launch id set on a mapped window as that launch's answer: the window is
    // restored and activated as a newly started one would be (the only way forward there for a minimized one).
    xcb_change_property(display.connection, XCB_PROP_MODE_REPLACE, target, display.atom("_NET_STARTUP_ID"),
                        display.atom("UTF8_STRING"), 8, uint32_t(id.size()), id.constData());
    sendRemove(display, target, id);
    // Others compare the time of the request with the user's last action: the click that started the launch
    // is newer than anything the user did before it.
    const quint32 time = timestamp(id);
    if (time == 0)
        return;
    xcb_client_message_event_t event = clientMessage(target, display.atom("_NET_ACTIVE_WINDOW"), 32);
    event.data.data32[0] = 1; // from an application
    event.data.data32[1] = time;
    event.data.data32[2] = XCB_NONE;
    display.sendToRoot(event, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
}

} // namespace desktoplaunch
