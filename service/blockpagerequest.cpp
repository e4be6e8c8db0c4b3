/*
 * Turns a browser's request for the local block page into one for the block-page server, and
 * builds the relay's own replies. headLength tells when a head is complete, createRequest judges
 * and rewrites it, and isAllowedServer can then test the address that createRequest returned. No
 * state is kept between calls.
 */
#include "blockpagerequest.h"

#include <QHostAddress>

#include <QHash>
#include <QStringList>

namespace blockpage {

namespace {
const QByteArray requestStart = QByteArrayLiteral("GET /?");

// Space, CR, LF or any other control character in the new request line would let a crafted link add a
// request or a header of its own, with the token, to what the block-page server receives.
bool fitsRequestLine(const QString &value)
{
    for (const QChar c : value) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

const char *reasonPhrase(int code)
{
    switch (code) {
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}
} // namespace

int headLength(const QByteArray &buffer)
{
    const int crlf = buffer.indexOf("\r\n\r\n");
    const int lf = buffer.indexOf("\n\n");
    // Compares where the two kinds of blank line end, crlf + 4 against lf + 2, so the earlier one
    // closes the head and later bytes are not counted.
    if (crlf >= 0 && (lf < 0 || crlf + 2 <= lf))
        return crlf + 4;
    if (lf >= 0)
        return lf + 2;
    return 0;
}

QString createRequest(QByteArray &request, quint32 token, Verdict *verdict)
{
    Verdict result = Verdict::Relay;
    const int protocolAt = request.indexOf(" HTTP");
    const int queryEnd = protocolAt >= 0 ? protocolAt : request.size();
    QString query;
    if (request.startsWith(requestStart) && queryEnd >= requestStart.size())
        query = QString::fromUtf8(request.constData() + requestStart.size(), queryEnd - requestStart.size());
    else
        result = Verdict::NotFound;

    const QString scheme =
        query.contains(QLatin1String("blockpage-tls")) ? QStringLiteral("https://") : QStringLiteral("http://");
    QHash<QString, QString> values;
    for (const QString &piece : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // A piece counts only with one name and one value: "url=" and "a=b=c" are skipped. A
        // repeated name keeps its last value.
        const QStringList parts = piece.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (parts.size() == 2)
            values.insert(parts.at(0), parts.at(1));
    }
    QString host = values.value(QStringLiteral("blockpage"));
    const QString hostname = values.value(QStringLiteral("hostname"));
    const QString url = values.value(QStringLiteral("url"));
    if (result == Verdict::Relay && !(fitsRequestLine(host) && fitsRequestLine(hostname) && fitsRequestLine(url)))
        result = Verdict::BadRequest;
    // The verdict is set before the early return, which leaves the request untouched. For NotFound
    // the returned host is empty, as no query was read.
    if (verdict)
        *verdict = result;
    if (result != Verdict::Relay)
        return host;

    const QString target = scheme + host + QStringLiteral("/blocked?hostname=") + hostname + QStringLiteral("&token=") +
                           QString::number(token) + QStringLiteral("&url=") + url;
    QByteArray rewritten = request.left(request.indexOf("/?"));
    rewritten += target.toUtf8();
    if (protocolAt >= 0)
        rewritten += request.mid(protocolAt);
    // Replaces the local address wherever it stands, as in a Host header, so that the header names
    // the server being asked.
    rewritten.replace("127.0.0.1:13107", host.toUtf8() + ":80");
    request = rewritten;
    return host;
}

bool isAllowedServer(const QString &host, const QString &allowed)
{
    // QHostAddress parses without any name lookup, so a host name fails here, as does an IPv6
    // address.
    const QHostAddress address(host);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    for (const QString &entry : allowed.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = entry.trimmed();
        if (item.contains(QLatin1Char('/'))) {
            // An entry that does not parse gives a null address and matches nothing.
            const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(item);
            if (!subnet.first.isNull() && address.isInSubnet(subnet))
                return true;
        } else if (QHostAddress(item) == address) {
            return true;
        }
    }
    return false;
}

QByteArray statusPage(int code, bool closing)
{
    const QByteArray status = QByteArray::number(code) + ' ' + reasonPhrase(code);
    const QByteArray body =
        "<html><head><title>" + status + "</title></head><body><h1>" + status + "</h1></body></html>\n";
    // The length is taken from the finished body, in bytes.
    QByteArray out = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n";
    if (closing)
        out += "Connection: close\r\n";
    out += "\r\n" + body;
    return out;
}

} // namespace blockpage
