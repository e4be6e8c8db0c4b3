#include "dnsmessage.h"

#include <cstring>

namespace dns {

namespace {
constexpr char tagPrefix[11] = {0x00, char(0xff), char(0xed), 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
constexpr int offsetQdCount = 4;
constexpr int offsetArCount = 10;
constexpr quint64 hashSeed = 14695981039346656037ull;
constexpr quint64 hashMultiplier = 0x9e3779b97f4a7c15ull;

// Eight bytes at a time: it runs twice for every query forwarded. Only compared within this process.
quint64 hashBytes(const char *bytes, int size)
{
    quint64 hash = hashSeed ^ quint64(size);
    quint64 word;
    for (; size >= 8; bytes += 8, size -= 8) {
        std::memcpy(&word, bytes, 8);
        hash = (hash ^ word) * hashMultiplier;
        hash ^= hash >> 29;
    }
    word = 0;
    std::memcpy(&word, bytes, size_t(size));
    hash = (hash ^ word) * hashMultiplier;
    return hash ^ (hash >> 32);
}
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
    question->length = quint16(pos - headerSize);
    question->hash = hashBytes(message + headerSize, pos - headerSize);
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
