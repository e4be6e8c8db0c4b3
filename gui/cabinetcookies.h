#pragma once

#include <QList>
#include <QNetworkCookie>

// The cabinet's cookies as the program keeps them between two hosts of the engine: the host reports each change
// of its store, and a new host gets them all before its first load. In memory only; a cookie is one per name,
// domain and path, as in the engine's store.
class CabinetCookies
{
public:
    // Bounded like the engine's own store, which evicts cookies past a few thousand.
    static constexpr int maxCookies = 3300;

    // Adds or replaces; false (and nothing kept) when the jar is full.
    bool add(const QNetworkCookie &cookie);
    void remove(const QNetworkCookie &cookie);
    void clear() { jar.clear(); }
    const QList<QNetworkCookie> &cookies() const { return jar; }

private:
    QList<QNetworkCookie> jar;
};
