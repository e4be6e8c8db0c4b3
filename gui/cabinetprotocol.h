#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class QNetworkCookie;

// The pipe between the desktop program and the cabinet's host process (dnsagentcabinet): the control channel's
// frames (framecodec), each carrying one message, its fields joined by "|" with "%" and "|" escaped inside a
// field, so that any text (an address, a cookie, a log line) travels unchanged and empty fields keep their place.
namespace cabinetpipe {

enum class Command
{
    // To the host.
    Start,     // home, allowed origins...: makes the engine, its view in a window of its own
    SetCookie, // domain, cookie: a cookie of a former host, before the first load
    Load,      // address, Authorization header
    Blank,
    Reload,
    Stop,
    DeleteCookies,
    Quit,
    // From the host.
    Window,            // the native id of the view's window, for the program to embed
    UrlChanged,        // address
    LoadProgress,      // 0..100
    LoadFinished,      // "1" or "0"
    CabinetNavigation, // address
    OutsideNavigation, // address
    Refused,           // kind, origin
    CookieAdded,       // cookie fields
    CookieRemoved,     // cookie fields
    CookiesDeleted,    // the store emptied on DeleteCookies: reports sent before it are out of date
    Log,               // type (QtMsgType), category, text: the host's messages go to the program's log
};

enum class Sender
{
    Program,
    Host,
};

struct Message
{
    Command command;
    QStringList args;
};

// The frame of a message; empty when it would not fit a frame (framecodec's limit).
QByteArray encode(Command command, const QStringList &args = QStringList());

// The message a frame's text carries, if it is one the sender may send, with the arguments its command takes
// (numbers in range, names known); nothing otherwise.
std::optional<Message> decode(const QString &text, Sender sender);

// A cookie as fields: its domain as the engine's store has it (a leading dot for a domain cookie, none for a
// host-only one, which a Set-Cookie line cannot tell apart), name and value in Base64 (any bytes; Qt writes a
// value into a Set-Cookie line as it is, separators included), path, expiry in ms since the epoch (empty for a
// session cookie), and "secure" and "httponly" flags.
constexpr int cookieFieldCount = 6;
QStringList cookieFields(const QNetworkCookie &cookie);
std::optional<QNetworkCookie> cookieFromFields(const QStringList &fields);

// An address in a message: its full text, cut to a length a frame carries. The program only tells whether an
// address begins with the cabinet's, which a cut far behind that beginning does not change.
QString addressText(const QString &url);

} // namespace cabinetpipe
