#include "cabinetaddress.h"

#include <QUrl>

namespace cabinet {

bool isInside(const QUrl &url, const QString &home)
{
    return !home.isEmpty() && url.toString().startsWith(home, Qt::CaseSensitive);
}

} // namespace cabinet
