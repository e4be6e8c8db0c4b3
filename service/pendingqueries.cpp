#include "pendingqueries.h"

#include <QRandomGenerator>

#include <sys/random.h>
#include <time.h>

#include <cerrno>

namespace {
constexpr int idSpace = 65536;
constexpr size_t randomBatch = 4096;

// The kernel's generator, one system call per batch. Qt's system generator takes the processor's own
// source first, which on a virtual machine can cost far more per word than the call does per batch.
void fillRandom(void *buffer, size_t size)
{
    auto *bytes = static_cast<char *>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got > 0) {
            bytes += got;
            size -= size_t(got);
        } else if (got == 0 || errno != EINTR) {
            for (; size > 0; --size) // a kernel without the call
                *bytes++ = char(QRandomGenerator::system()->generate());
        }
    }
}
} // namespace

PendingQueries::PendingQueries(qint64 lifetimeMs, int maxEntries)
    : entries(idSpace), randomIds(randomBatch), randomNext(randomBatch), lifetime(lifetimeMs),
      capacity(qBound(1, maxEntries, idSpace / 2))
{
}

quint16 PendingQueries::insert(quint64 client, quint16 clientId, const dns::Question &question, qint64 now,
                               const dns::Transfer &transfer)
{
    expire(now);
    if (count >= capacity)
        drop(oldest);
    const quint16 id = freshId();
    Entry &entry = entries[id];
    entry.client = client;
    entry.clientId = clientId;
    entry.question = question;
    entry.transfer = transfer;
    entry.expiresAt = now + lifetime;
    link(id);
    return id;
}

bool PendingQueries::take(quint16 upstreamId, const char *reply, int size, qint64 now, Entry *entry, bool *more)
{
    Entry &slot = entries[upstreamId];
    if (more)
        *more = false;
    if (!slot.used)
        return false;
    if (slot.expiresAt <= now) {
        drop(upstreamId);
        return false;
    }
    const bool continued = slot.transfer.started() && size >= dns::headerSize && dns::questionCount(reply) == 0;
    if (!continued && !dns::replyMatches(slot.question, reply, size))
        return false;
    if (slot.transfer.kind != dns::Transfer::None && !dns::followTransfer(slot.transfer, reply, size)) {
        *entry = slot;
        // Expiry goes by the order of the list: the entry moves to its end.
        unlink(upstreamId);
        slot.expiresAt = now + lifetime;
        link(upstreamId);
        if (more)
            *more = true;
        return true;
    }
    *entry = slot;
    unlink(upstreamId);
    return true;
}

void PendingQueries::removeClient(quint64 client)
{
    for (qint32 id = oldest; id >= 0;) {
        const qint32 next = entries[size_t(id)].next;
        if (entries[size_t(id)].client == client)
            unlink(id);
        id = next;
    }
}

bool PendingQueries::remove(quint16 upstreamId, Entry *entry)
{
    if (!entries[upstreamId].used)
        return false;
    *entry = entries[upstreamId];
    unlink(upstreamId);
    return true;
}

quint16 PendingQueries::freshId()
{
    // Occupancy stays below one half, so a free ID turns up after two draws on average.
    for (;;) {
        if (randomNext == randomIds.size()) {
            fillRandom(randomIds.data(), randomIds.size() * sizeof(quint16));
            randomNext = 0;
        }
        const quint16 id = randomIds[randomNext++];
        if (!entries[id].used)
            return id;
    }
}

void PendingQueries::link(qint32 id)
{
    Entry &entry = entries[size_t(id)];
    entry.used = true;
    entry.prev = newest;
    entry.next = -1;
    if (newest >= 0)
        entries[size_t(newest)].next = id;
    else
        oldest = id;
    newest = id;
    ++count;
}

void PendingQueries::unlink(qint32 id)
{
    Entry &entry = entries[size_t(id)];
    if (entry.prev >= 0)
        entries[size_t(entry.prev)].next = entry.next;
    else
        oldest = entry.next;
    if (entry.next >= 0)
        entries[size_t(entry.next)].prev = entry.prev;
    else
        newest = entry.prev;
    entry.used = false;
    entry.prev = entry.next = -1;
    --count;
}

void PendingQueries::drop(qint32 id)
{
    unlink(id);
    if (onDrop)
        onDrop(entries[size_t(id)]); // unlinked, but its fields are still those of the query
}

void PendingQueries::expire(qint64 now)
{
    while (oldest >= 0 && entries[size_t(oldest)].expiresAt <= now)
        drop(oldest);
}

qint64 monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
