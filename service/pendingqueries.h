#pragma once

#include "dnsmessage.h"

#include <QtGlobal>

#include <functional>
#include <vector>

// Queries forwarded to the filtering resolver and not yet answered. Each gets a fresh random upstream ID,
// so clients that happen to pick the same ID never see each other's replies. Entries expire, and the
// table is bounded: when it is full the oldest entry makes room.
class PendingQueries
{
public:
    struct Entry
    {
        quint64 client = 0; // opaque to the table: address and port, or a connection number
        quint16 clientId = 0;
        dns::Question question;
        dns::Transfer transfer; // of a zone transfer: where its stream of replies is
        qint64 expiresAt = 0;
        qint32 prev = -1; // insertion order, oldest first
        qint32 next = -1;
        bool used = false;
    };

    static constexpr qint64 defaultLifetimeMs = 10000;
    static constexpr int defaultCapacity = 16384;

    explicit PendingQueries(qint64 lifetimeMs = defaultLifetimeMs, int capacity = defaultCapacity);

    // Records a query and returns the ID under which it goes upstream. A zone transfer's entry answers a stream
    // of replies.
    quint16 insert(quint64 client, quint16 clientId, const dns::Question &question, qint64 now,
                   const dns::Transfer &transfer = {});

    // Finds the query a reply answers and removes it. False when no live entry has that upstream ID and
    // question: the reply is stray, late or forged and must be dropped. A zone transfer's entry stays until the
    // reply that ends the transfer, each reply giving it a lifetime anew; `more` tells whether it stays. After
    // the first reply of a transfer, later ones may leave the question out (RFC 5936).
    bool take(quint16 upstreamId, const char *reply, int size, qint64 now, Entry *entry, bool *more = nullptr);

    // Drops every entry of one client (a TCP connection that closed).
    void removeClient(quint64 client);

    // Drops the entry of a query that never left (held for a connection that failed); false when none.
    bool remove(quint16 upstreamId, Entry *entry);

    // Drops the entries whose time is up; insert() does it too.
    void expire(qint64 now);

    // Told of every entry that goes without its reply (expired, or the oldest when the table is full), so
    // that a client's count of unanswered queries stays right. Not called by take(), remove() or
    // removeClient(), whose callers know.
    void setDropHandler(std::function<void(const Entry &)> handler) { onDrop = std::move(handler); }

    int size() const { return count; }

private:
    quint16 freshId();
    void link(qint32 id);
    void unlink(qint32 id);
    void drop(qint32 id);

    std::vector<Entry> entries;
    std::vector<quint16> randomIds;
    size_t randomNext = 0;
    qint64 lifetime;
    int capacity;
    int count = 0;
    qint32 oldest = -1;
    qint32 newest = -1;
    std::function<void(const Entry &)> onDrop;
};

// Milliseconds of a monotonic clock, cheap enough to read for every query.
qint64 monotonicMs();
