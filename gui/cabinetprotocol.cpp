/*
 * Turns commands and their arguments into text frames for the pipe between the program and the
 * engine's host, and checks them on arrival. One table drives both directions: encode takes a
 * command's name from it, and decode takes from it who may send the command and with how many
 * arguments. Decoding goes from splitting to unescaping to checking values, and the first failure
 * rejects the whole message. Cookies travel as a fixed list of text fields with a pair of
 * converters.
 */
#include "cabinetprotocol.h"

#include "framecodec.h"

#include <QDateTime>
#include <QNetworkCookie>

namespace cabinetpipe {

namespace {

struct Grammar
{
    Command command;
    const char *name;
    Sender sender;
    // Both limits leave out the command's name, which decode subtracts before it compares.
    int minArgs;
    int maxArgs;
};

constexpr int manyArgs = 64; // the cabinet's origins: its own and the build's few extra ones
constexpr int maxAddressLength = 16000;

// A command needs a row here to be sent or understood. With manyArgs at 64, "start" carries the
// cabinet's address and at most 63 origins.
constexpr Grammar grammar[] = {
    {Command::Start, "start", Sender::Program, 1, manyArgs},
    {Command::SetCookie, "setcookie", Sender::Program, cookieFieldCount, cookieFieldCount},
    {Command::Load, "load", Sender::Program, 2, 2},
    {Command::Blank, "blank", Sender::Program, 0, 0},
    {Command::Reload, "reload", Sender::Program, 0, 0},
    {Command::Stop, "stop", Sender::Program, 0, 0},
    {Command::DeleteCookies, "deletecookies", Sender::Program, 0, 0},
    {Command::Quit, "quit", Sender::Program, 0, 0},
    {Command::Window, "window", Sender::Host, 1, 1},
    {Command::UrlChanged, "urlchanged", Sender::Host, 1, 1},
    {Command::LoadProgress, "loadprogress", Sender::Host, 1, 1},
    {Command::LoadFinished, "loadfinished", Sender::Host, 1, 1},
    {Command::CabinetNavigation, "cabinetnavigation", Sender::Host, 1, 1},
    {Command::OutsideNavigation, "outsidenavigation", Sender::Host, 1, 1},
    {Command::Refused, "refused", Sender::Host, 2, 2},
    {Command::CookieAdded, "cookieadded", Sender::Host, cookieFieldCount, cookieFieldCount},
    {Command::CookieRemoved, "cookieremoved", Sender::Host, cookieFieldCount, cookieFieldCount},
    {Command::CookiesDeleted, "cookiesdeleted", Sender::Host, 0, 0},
    {Command::Log, "log", Sender::Host, 3, 3},
};

const Grammar &grammarOf(Command command)
{
    for (const Grammar &g : grammar) {
        if (g.command == command)
            return g;
    }
    // There is no fallback: reaching this with a command that has no row is undefined behaviour.
    Q_UNREACHABLE();
}

QString escape(QString field)
{
    // The percent sign must go first: "a|b%" becomes "a|b%25" and then "a%7Cb%25". The other way
    // round, the percent sign of a fresh "%7C" would be escaped again and the bar would not come
    // back.
    field.replace(QLatin1Char('%'), QLatin1String("%25"));
    field.replace(QLatin1Char('|'), QLatin1String("%7C"));
    return field;
}

// Undoes escape and accepts just the two codes it writes. A lowercase "%7c", any other code or a
// percent sign cut off at the end of the field gives nullopt.
std::optional<QString> unescape(const QString &field)
{
    QString text;
    text.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] != QLatin1Char('%')) {
            text.append(field[i]);
            continue;
        }
        const QStringRef code = field.midRef(i + 1, 2);
        if (code == QLatin1String("25"))
            text.append(QLatin1Char('%'));
        else if (code == QLatin1String("7C"))
            text.append(QLatin1Char('|'));
        else
            return std::nullopt;
        // Skips the code's two characters; the loop's own step passes the percent sign.
        i += 2;
    }
    return text;
}

// Empty, negative and overflowing text fails in the conversion. A leading plus sign would pass it
// and is refused separately.
bool isNumberIn(const QString &text, qulonglong low, qulonglong high)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    return ok && !text.startsWith(QLatin1Char('+')) && value >= low && value <= high;
}

// Indexes args without looking at its size, so decode must have checked the count against the
// table first.
bool argsValid(Command command, const QStringList &args)
{
    switch (command) {
    case Command::Window:
        return isNumberIn(args[0], 1, 0xffffffffu);
    case Command::LoadProgress:
        return isNumberIn(args[0], 0, 100);
    case Command::LoadFinished:
        return args[0] == QLatin1String("0") || args[0] == QLatin1String("1");
    case Command::Log:
        // Qt numbers its message types from QtDebugMsg, 0, to QtInfoMsg, 4, with QtFatalMsg, 3, in
        // between; hence the extra comparison. The host writes fatal messages to stderr instead of
        // sending them.
        return isNumberIn(args[0], QtDebugMsg, QtInfoMsg) && args[0] != QString::number(QtFatalMsg) &&
               !args[1].isEmpty();
    case Command::SetCookie:
    case Command::CookieAdded:
    case Command::CookieRemoved:
        // Because of this trial conversion the host can dereference cookieFromFields for a decoded
        // SetCookie without testing it again.
        return cookieFromFields(args).has_value();
    default:
        return true;
    }
}

} // namespace

// LoadProgress with "40" becomes "loadprogress|40" before framing. Counts and values are not
// checked here; the receiver's decode does that.
QByteArray encode(Command command, const QStringList &args)
{
    QString text = QLatin1String(grammarOf(command).name);
    for (const QString &arg : args)
        text += QLatin1Char('|') + escape(arg);
    return frame::encode(text);
}

std::optional<Message> decode(const QString &text, Sender sender)
{
    // Splitting comes before unescaping, so a bar inside an argument, still "%7C" here, does not
    // split it. Empty fields are kept and count as arguments, and even an empty text yields one
    // field, so fields[0] exists.
    const QStringList fields = text.split(QLatin1Char('|'));
    for (const Grammar &g : grammar) {
        if (fields[0] != QLatin1String(g.name))
            continue;
        const int count = fields.size() - 1;
        if (g.sender != sender || count < g.minArgs || count > g.maxArgs)
            return std::nullopt;
        Message message{g.command, {}};
        for (int i = 1; i < fields.size(); ++i) {
            std::optional<QString> arg = unescape(fields[i]);
            if (!arg)
                return std::nullopt;
            message.args.append(*arg);
        }
        if (!argsValid(g.command, message.args))
            return std::nullopt;
        return message;
    }
    return std::nullopt;
}

QStringList cookieFields(const QNetworkCookie &cookie)
{
    QString flags;
    if (cookie.isSecure())
        flags += QLatin1String("secure ");
    if (cookie.isHttpOnly())
        flags += QLatin1String("httponly");
    // The order is the wire format, and cookieFromFields reads by the same positions. Name and
    // value are raw bytes, so they go as Base64. An empty expiry marks a session cookie; otherwise
    // it is milliseconds since the epoch.
    return {cookie.domain(),
            QString::fromLatin1(cookie.name().toBase64()),
            QString::fromLatin1(cookie.value().toBase64()),
            cookie.path(),
            cookie.isSessionCookie() ? QString() : QString::number(cookie.expirationDate().toMSecsSinceEpoch()),
            flags.trimmed()};
}

std::optional<QNetworkCookie> cookieFromFields(const QStringList &fields)
{
    if (fields.size() != cookieFieldCount || fields[0].isEmpty())
        return std::nullopt;
    const auto name = QByteArray::fromBase64Encoding(fields[1].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto value = QByteArray::fromBase64Encoding(fields[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // An empty value is a legal cookie, an empty name is not.
    if (!name || !value || name.decoded.isEmpty())
        return std::nullopt;
    QNetworkCookie cookie(name.decoded, value.decoded);
    cookie.setDomain(fields[0]);
    cookie.setPath(fields[3]);
    // Without an expiration date the new cookie stays a session cookie.
    if (!fields[4].isEmpty()) {
        bool ok = false;
        const qint64 ms = fields[4].toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    // The order of the flags does not matter and none at all is fine, but an unknown one rejects
    // the cookie.
    const QStringList flags = fields[5].split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &flag : flags) {
        if (flag == QLatin1String("secure"))
            cookie.setSecure(true);
        else if (flag == QLatin1String("httponly"))
            cookie.setHttpOnly(true);
        else
            return std::nullopt;
    }
    return cookie;
}

// Cuts without an error: an address of 20000 characters keeps its first 16000, a shorter one is
// returned whole.
QString addressText(const QString &url)
{
    return url.left(maxAddressLength);
}

} // namespace cabinetpipe
