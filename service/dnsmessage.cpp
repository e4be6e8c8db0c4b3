#include "dnsmessage.h"

#include <cstring>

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
    const int size = message.size();
    if (size < headerSize || readU16(message.constData() + offsetArCount) == 0xffff)
        return false;
    message.resize(size + tagRecordSize);
    return tagQuery(message.data(), size, message.size(), token) > 0;
}

int tagQuery(char *message, int size, int capacity, quint32 token)
{
    if (size < headerSize || capacity - size < tagRecordSize)
        return -1;
    const quint16 arCount = readU16(message + offsetArCount);
    if (arCount == 0xffff)
        return -1;
    writeU16(message + offsetArCount, quint16(arCount + 1));
    char *record = message + size;
    std::memcpy(record, tagPrefix, sizeof tagPrefix);
    record[11] = char(token >> 24);
    record[12] = char(token >> 16);
    record[13] = char(token >> 8);
    record[14] = char(token);
    return size + tagRecordSize;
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
