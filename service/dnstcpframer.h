#pragma once

#include "dnsmessage.h"

#include <QByteArray>

// DNS over TCP (RFC 1035, RFC 7766): every message is preceded by its length as two big-endian bytes. A read
// may end inside a message or hold several, so both directions are framed by this prefix.
namespace dnstcp {

constexpr int lengthPrefixSize = 2;
// A buffer for one framed message: the prefix, the largest message, and room for the tag record.
constexpr int frameCapacity = lengthPrefixSize + dns::maxMessageSize + dns::tagRecordSize;

// Hands every whole message at the front of `stream` to `take(const char *message, int length)`, in order and
// in place (without their prefixes), then removes them; what is left in `stream` is the start of the next
// message. Returns false when a prefix announces fewer bytes than a DNS header: the stream is out of step,
// it is emptied and the connection must be dropped. Messages before that one are handed out. `take` must
// not change `stream`.
template <typename Take>
bool takeMessages(QByteArray &stream, Take &&take)
{
    const char *data = stream.constData();
    const int size = stream.size();
    int pos = 0;
    while (size - pos >= lengthPrefixSize) {
        const int length = dns::readU16(data + pos);
        if (length < dns::headerSize) {
            stream.resize(0);
            return false;
        }
        if (size - pos - lengthPrefixSize < length)
            break;
        take(data + pos + lengthPrefixSize, length);
        pos += lengthPrefixSize + length;
    }
    if (pos > 0)
        stream.remove(0, pos); // keeps the buffer, so that the next read needs no allocation
    return true;
}

} // namespace dnstcp
