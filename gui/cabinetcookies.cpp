#include "cabinetcookies.h"

#include <algorithm>

namespace {
// The engine's store names a host-only cookie's host without a dot and a domain cookie's with one: two
// different cookies, even of the same name and path.
bool sameCookie(const QNetworkCookie &a, const QNetworkCookie &b)
{
    return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}
} // namespace

bool CabinetCookies::add(const QNetworkCookie &cookie)
{
    auto found = std::find_if(jar.begin(), jar.end(), [&](const QNetworkCookie &c) { return sameCookie(c, cookie); });
    if (found != jar.end()) {
        *found = cookie;
        return true;
    }
    if (jar.size() >= maxCookies)
        return false;
    jar.append(cookie);
    return true;
}

void CabinetCookies::remove(const QNetworkCookie &cookie)
{
    jar.erase(std::remove_if(jar.begin(), jar.end(), [&](const QNetworkCookie &c) { return sameCookie(c, cookie); }),
              jar.end());
}
