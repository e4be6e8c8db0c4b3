#pragma once

#include "dnsmessage.h"

#include <QByteArray>

// DNS over TCP (RFC 1035, RFC 7766): every message is preceded by its length as two big-endian bytes. A read
// may end inside a message or hold several, so both directions are framed by this prefix.
namespace dnstcp {

constexpr int lengthPrefixSize = 2;
// A buffer for one framed message: the prefix, the largest message, and room for the tag record.
constexpr int frameCapacity = lengthPrefixSize + dns::maxMessageSize + dns::tagRecordSize;

// Hands every whole message at the front of `data` to `bool take(const char *message, int length)`, in order
// and in place (without their prefixes), until `take` declines one by returning false: that one and the rest
// stay. Returns the bytes handed out, prefixes included; what follows them is the start of the next message.
// Returns -1 when a prefix announces fewer bytes than a DNS header: the stream is out of step and the
// connection must be dropped. Messages before that one are handed out.
template <typename Take>
int takeMessages(const char *data, int size, Take &&take)
{
    int pos = 0;
    while (size - pos >= lengthPrefixSize) {
        const int length = dns::readU16(data + pos);
        if (length < dns::headerSize)
            return -1;
        if (size - pos - lengthPrefixSize < length)
            break;
        if (!take(data + pos + lengthPrefixSize, length))
            break;
        pos += lengthPrefixSize + length;
    }
    return pos;
}

// The same on a stream buffer: what was handed out is removed from its front. Returns false when the
// stream is out of step; it is then emptied. `take` must not change `stream`.
template <typename Take>
bool takeMessages(QByteArray &stream, Take &&take)
{
    const int taken = takeMessages(stream.constData(), stream.size(), take);
    if (taken < 0) {
        stream.resize(0);
        return false;
    }
    if (taken > 0)
        stream.remove(0, taken); // keeps the buffer, so that the next read needs no allocation
    return true;
}

} // namespace dnstcp
