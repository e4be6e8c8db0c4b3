#pragma once

#include <QString>

class QUrl;

namespace cabinet {

// Whether the address belongs to the account's cabinet: its full text begins with the cabinet's start address,
// compared case-sensitively, so that the start page of the origin and an address that names the cabinet only
// further on (in a query, say) are outside.
bool isInside(const QUrl &url, const QString &home);

} // namespace cabinet
