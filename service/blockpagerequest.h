#pragma once

#include <QByteArray>
#include <QString>

// Pure helpers of the block-page relay: collecting a browser's request, rewriting it into a request for the
// block-page server's page "/blocked" with the token added, and the relay's own short answers.
namespace blockpage {

// Longest request head the relay collects; a block-page request is a single GET line and a few headers.
constexpr int maxHeadSize = 65536;

// How the relay deals with a browser's request.
enum class Verdict
{
    Relay,      // rewritten, to be fetched from the block-page server
    NotFound,   // not a block-page request (a page icon, say): "404 Not Found"
    BadRequest, // a value that would break the new request line: "400 Bad Request"
};

// The length of the request head at the front of `buffer`, up to and including its blank line, or 0 while
// the blank line has not arrived.
int headLength(const QByteArray &buffer);

// Rewrites a request "GET /?hostname=…&url=…&blockpage=…" in place into a request for
// "/blocked?hostname=…&token=…&url=…" at the block-page server, and returns the server's address (the value
// of "blockpage"). Values are used exactly as received. Only for the verdict Relay is `request` rewritten.
QString createRequest(QByteArray &request, quint32 token, Verdict *verdict = nullptr);

// Whether `host` is an IPv4 address on `allowed`, a comma-separated list of addresses and subnets
// ("a.b.c.d/n"). The link that brings a browser here can come from any web page, so the address it names
// must not decide alone where the device's token goes.
bool isAllowedServer(const QString &host, const QString &allowed);

// A complete HTTP answer of the relay's own: the status line and a short HTML page naming the status.
// `closing` adds "Connection: close" for answers after which the relay closes the connection.
QByteArray statusPage(int code, bool closing);

} // namespace blockpage
