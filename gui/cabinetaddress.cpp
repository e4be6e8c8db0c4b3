/*
 * Decides which addresses count as the cabinet and which ones its engine may reach, in free
 * functions that keep no state. Permission rests on originOf: allowedOrigins builds its list from
 * that normalised text and isAllowed looks up the same form, so both sides must keep using it.
 * isInside stands apart and compares the whole address.
 */
#include "cabinetaddress.h"

#include <QUrl>

namespace cabinet {

bool isInside(const QUrl &url, const QString &home)
{
    // Every text starts with an empty one, so without the first test an unset home would put all
    // addresses inside.
    return !home.isEmpty() && url.toString().startsWith(home, Qt::CaseSensitive);
}

QString originOf(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QString();
    QString scheme = url.scheme();
    if (scheme == QLatin1String("wss"))
        scheme = QStringLiteral("https");
    else if (scheme == QLatin1String("ws"))
        scheme = QStringLiteral("http");
    int port = -1;
    if (scheme == QLatin1String("https"))
        port = url.port(443);
    else if (scheme == QLatin1String("http"))
        port = url.port(80);
    else
        return QString();
    return QStringLiteral("%1://%2:%3").arg(scheme, url.host(QUrl::FullyEncoded)).arg(port);
}

QStringList allowedOrigins(const QString &home, const QStringList &extra)
{
    QStringList origins;
    const QString own = originOf(QUrl(home));
    if (!own.isEmpty())
        origins.append(own);
    const QString ownScheme = QUrl(home).scheme();
    for (const QString &entry : extra) {
        const QUrl url(entry.trimmed(), QUrl::StrictMode);
        const QString origin = originOf(url);
        const bool scheme = url.scheme() == QLatin1String("https") || url.scheme() == ownScheme;
        if (scheme && !origin.isEmpty() && !origins.contains(origin))
            origins.append(origin);
    }
    return origins;
}

bool isAllowed(const QUrl &url, const QStringList &origins, Resource resource)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("data"))
        return resource == Resource::Image;
    if (scheme == QLatin1String("blob"))
        return origins.contains(originOf(QUrl(url.path())));
    if (scheme == QLatin1String("about"))
        return resource == Resource::Frame &&
               (url.path() == QLatin1String("blank") || url.path() == QLatin1String("srcdoc"));
    const QString origin = originOf(url);
    return !origin.isEmpty() && origins.contains(origin);
}

QString logOrigin(const QUrl &url)
{
    QString origin = originOf(url);
    if (!origin.isEmpty())
        return origin;
    if (url.scheme() == QLatin1String("blob"))
        return QStringLiteral("blob:") + originOf(QUrl(url.path()));
    return url.scheme().isEmpty() ? QStringLiteral("(none)") : url.scheme() + QLatin1Char(':');
}

} // namespace cabinet
