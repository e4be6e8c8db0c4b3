#pragma once

#include <QString>
#include <QStringList>

class QUrl;

namespace cabinet {

// Whether the address belongs to the account's cabinet: its full text begins with the cabinet's start address,
// compared case-sensitively, so that the start page of the origin and an address that names the cabinet only
// further on (in a query, say) are outside.
bool isInside(const QUrl &url, const QString &home);

// An address's origin as "scheme://host:port", the scheme's default port written out, so that two spellings of
// one origin compare equal; empty for an address without a host (data:, file:, about:, …). WebSocket addresses
// give the origin of their HTTP scheme (wss: as https:), which is what a page connects to.
QString originOf(const QUrl &url);

// The origins the cabinet's engine may reach: the cabinet's own (scheme, host and port of its address) and the
// build's extra ones, normalised by originOf. Extra entries must be https origins (the build checks that); of
// http only next to a cabinet on http itself (a test's on loopback), never beside one on https.
QStringList allowedOrigins(const QString &home, const QStringList &extra);

// What a request of the engine is for, as far as the rule below tells them apart.
enum class Resource
{
    Frame,
    Image,
    Other,
};

// Whether the engine may make a request, or a frame may navigate, to the address: only to an allowed origin;
// data: only for images, blob: only of an allowed origin; a frame may also be about:blank or about:srcdoc,
// which take the origin of the page that made them and request nothing. Nothing else: no file:, no view-source:,
// no other scheme.
bool isAllowed(const QUrl &url, const QStringList &origins, Resource resource);

// What a refusal's log line names: the address's origin, or its scheme alone for an address without a host;
// never its path or query, which can carry session data.
QString logOrigin(const QUrl &url);

} // namespace cabinet
