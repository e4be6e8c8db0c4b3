#include "dnsmessage.h"

namespace dns {

namespace {
constexpr char tagPrefix[11] = {0x00, char(0xff), char(0xed), 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
constexpr int offsetQdCount = 4;
constexpr int offsetArCount = 10;
constexpr quint64 fnvOffset = 14695981039346656037ull;
constexpr quint64 fnvPrime = 1099511628211ull;
} // namespace

bool tagQuery(QByteArray &message, quint32 token)
{
    if (message.size() < headerSize)
        return false;
    char *data = message.data();
    const quint16 arCount = readU16(data + offsetArCount);
    if (arCount == 0xffff)
        return false;
    writeU16(data + offsetArCount, quint16(arCount + 1));
    const char tokenBytes[4] = {char(token >> 24), char(token >> 16), char(token >> 8), char(token)};
    message.append(tagPrefix, sizeof tagPrefix);
    message.append(tokenBytes, sizeof tokenBytes);
    return true;
}

bool parseQuestion(const char *message, int size, Question *question)
{
    if (size < headerSize)
        return false;
    const quint16 qdCount = readU16(message + offsetQdCount);
    int pos = headerSize;
    for (quint16 i = 0; i < qdCount; ++i) {
        for (;;) {
            if (pos >= size)
                return false;
            const quint8 label = quint8(message[pos]);
            if (label == 0) {
                ++pos;
                break;
            }
            if ((label & 0xc0) == 0xc0) {
                pos += 2;
                break;
            }
            if (label & 0xc0)
                return false;
            pos += 1 + label;
        }
        pos += 4; // QTYPE and QCLASS
        if (pos > size)
            return false;
    }
    quint64 hash = fnvOffset;
    for (int i = headerSize; i < pos; ++i)
        hash = (hash ^ quint8(message[i])) * fnvPrime;
    question->length = quint16(pos - headerSize);
    question->hash = hash;
    return true;
}

bool replyMatches(const Question &query, const char *reply, int size)
{
    Question answered;
    if (!parseQuestion(reply, size, &answered))
        return false;
    if (answered == query)
        return true;
    const quint8 rcode = quint8(reply[3]) & 0x0f;
    return answered.length == 0 && rcode != 0;
}

} // namespace dns
