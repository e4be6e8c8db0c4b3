#include "dnsmessage.h"

#include <cstring>

namespace dns {

namespace {
constexpr char tagPrefix[11] = {0x00, char(0xff), char(0xed), 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
constexpr int offsetQdCount = 4;
constexpr int offsetAnCount = 6;
constexpr int offsetNsCount = 8;
constexpr int offsetArCount = 10;
constexpr int soaFixedSize = 20; // SERIAL, REFRESH, RETRY, EXPIRE, MINIMUM after the two names
constexpr quint64 hashSeed = 14695981039346656037ull;
constexpr quint64 hashMultiplier = 0x9e3779b97f4a7c15ull;
constexpr quint64 byteOnes = 0x0101010101010101ull;

// Bit 7 set in each byte of a word that is an ASCII capital, without a branch: bit 7 of each byte of the two
// sums tells whether its low seven bits reach 'A', and pass 'Z'.
inline quint64 capitals(quint64 word)
{
    const quint64 low7 = word & (byteOnes * 0x7f);
    return ((low7 + byteOnes * (0x80 - 'A')) ^ (low7 + byteOnes * (0x7f - 'Z'))) & ~word & (byteOnes * 0x80);
}

inline quint64 mix(quint64 hash, quint64 word)
{
    hash = (hash ^ word) * hashMultiplier;
    return hash ^ (hash >> 29);
}

enum class Bytes
{
    AsSent,       // hashed as they are
    AsSentNoting, // the same, and the capitals among them noted
    LowerCase     // hashed with the capitals in lower case
};

// Eight bytes at a time: it runs for every query forwarded and every reply. Only compared within this process.
// A region of eight bytes or more ends with a word loaded over the end of the one before, so that no copy of a
// variable size is made. Bytes without capitals hash the same in every mode.
template <Bytes mode>
quint64 hashBytes(const char *bytes, int size, quint64 *capitalsSeen = nullptr)
{
    quint64 hash = hashSeed ^ quint64(size);
    quint64 seen = 0;
    const auto take = [&](quint64 word) {
        if (mode == Bytes::AsSentNoting)
            seen |= capitals(word);
        hash = mix(hash, mode == Bytes::LowerCase ? word | (capitals(word) >> 2) : word);
    };
    quint64 word = 0;
    if (size < 8) {
        std::memcpy(&word, bytes, size_t(size));
        take(word);
    } else {
        const int tail = size % 8;
        for (const char *end = bytes + size - tail; bytes < end; bytes += 8) {
            std::memcpy(&word, bytes, 8);
            take(word);
        }
        if (tail > 0) {
            std::memcpy(&word, bytes + tail - 8, 8);
            // The tail's bytes are the word's last ones in memory: its high bits on a little-endian machine.
            const int overlap = 8 * (8 - tail);
            take(Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? word >> overlap : word << overlap);
        }
    }
    if (mode == Bytes::AsSentNoting)
        *capitalsSeen = seen;
    hash *= hashMultiplier;
    return hash ^ (hash >> 32);
}

// The question section of a message that walkQuestion() accepted.
struct Section
{
    int length = 0;
    quint16 type = 0; // QTYPE of the first question
    // Mixed from what must match exactly though its bytes may look like capitals: QTYPE and QCLASS, and a
    // compression pointer's offset. Length bytes (below 64) and a pointer's first byte (from 0xc0) are never
    // letters.
    quint64 exact = 0;

    // What a reply must carry in any letter case: the section's bytes folded, and the exact ones as they are.
    quint64 folded(const char *message) const
    {
        return hashBytes<Bytes::LowerCase>(message + headerSize, length) ^ exact;
    }
};

// False when the message is shorter than a header or its question section runs past its end.
bool walkQuestion(const char *message, int size, Section *section)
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
                if (size - pos < 2)
                    return false;
                section->exact = (section->exact ^ quint8(message[pos + 1])) * hashMultiplier;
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
        quint32 typeAndClass;
        std::memcpy(&typeAndClass, message + pos - 4, 4);
        section->exact = (section->exact ^ typeAndClass) * hashMultiplier;
        if (i == 0)
            section->type = readU16(message + pos - 4);
    }
    section->length = pos - headerSize;
    return true;
}

inline quint32 readU32(const char *p)
{
    return (quint32(readU16(p)) << 16) | readU16(p + 2);
}

// The position after the name at `pos`, or -1 when it runs past `end` or uses reserved label bits. A
// compression pointer ends the name; where it points does not matter here.
int skipName(const char *message, int pos, int end)
{
    for (;;) {
        if (pos >= end)
            return -1;
        const quint8 label = quint8(message[pos]);
        if (label == 0)
            return pos + 1;
        if ((label & 0xc0) == 0xc0)
            return end - pos >= 2 ? pos + 2 : -1;
        if (label & 0xc0)
            return -1;
        pos += 1 + label;
    }
}

// The position after the question section, or -1 when it runs past the end of the message.
int skipQuestions(const char *message, int size)
{
    int pos = headerSize;
    for (quint16 i = readU16(message + offsetQdCount); i > 0; --i) {
        pos = skipName(message, pos, size);
        if (pos < 0 || size - pos < 4)
            return -1;
        pos += 4;
    }
    return pos;
}

// Hands `visit(type, rdata, rdataEnd)` each of `count` records from `pos` on until it returns false. Returns the
// position after the last record visited, or -1 when a record runs past the end of the message.
template <typename Visit>
int walkRecords(const char *message, int size, int pos, int count, Visit &&visit)
{
    for (; count > 0; --count) {
        pos = skipName(message, pos, size);
        if (pos < 0 || size - pos < 10)
            return -1;
        const quint16 type = readU16(message + pos);
        const int rdLength = readU16(message + pos + 8);
        pos += 10;
        if (size - pos < rdLength)
            return -1;
        const bool more = visit(type, pos, pos + rdLength);
        pos += rdLength;
        if (!more)
            break;
    }
    return pos;
}

bool soaSerial(const char *message, int rdata, int end, quint32 *serial)
{
    int pos = skipName(message, rdata, end); // MNAME
    if (pos >= 0)
        pos = skipName(message, pos, end); // RNAME
    if (pos < 0 || end - pos < soaFixedSize)
        return false;
    *serial = readU32(message + pos);
    return true;
}

// RFC 1982: whether serial `a` is a later version than `b`.
bool serialAfter(quint32 a, quint32 b)
{
    return qint32(a - b) > 0;
}

// One record of the answer stream; false when the record is an SOA that cannot be read.
bool followRecord(Transfer &transfer, bool isSoa, quint32 serial)
{
    switch (transfer.state) {
    case Transfer::FirstSoa:
        if (!isSoa)
            return false;
        transfer.serial = serial;
        // An IXFR from a version that is current already is answered by this one SOA.
        transfer.state =
            transfer.kind == Transfer::Ixfr && transfer.haveClientSerial && !serialAfter(serial, transfer.clientSerial)
                ? Transfer::Done
                : Transfer::FirstData;
        break;
    case Transfer::FirstData:
        if (!isSoa)
            transfer.state = Transfer::Zone; // an AXFR, or an IXFR answered with the whole zone
        else if (transfer.kind == Transfer::Ixfr && serial != transfer.serial)
            transfer.state = Transfer::Deletions;
        else
            transfer.state = Transfer::Done; // a zone of its SOA alone
        break;
    case Transfer::Zone:
        if (isSoa)
            transfer.state = Transfer::Done;
        break;
    case Transfer::Deletions:
        if (isSoa)
            transfer.state = Transfer::Additions;
        break;
    case Transfer::Additions:
        if (isSoa)
            transfer.state = serial == transfer.serial ? Transfer::Done : Transfer::Deletions;
        break;
    case Transfer::Done:
        break;
    }
    return true;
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
    Section section;
    if (!walkQuestion(message, size, &section))
        return false;
    question->length = quint16(section.length);
    question->count = readU16(message + offsetQdCount);
    question->type = section.type;
    quint64 seen = 0;
    question->hash = hashBytes<Bytes::AsSentNoting>(message + headerSize, section.length, &seen);
    // Without capitals the folded bytes are those sent (the usual query): no second pass.
    question->folded =
        (seen ? hashBytes<Bytes::LowerCase>(message + headerSize, section.length) : question->hash) ^ section.exact;
    return true;
}

bool replyMatches(const Question &query, const char *reply, int size)
{
    if (size < headerSize)
        return false;
    const quint16 count = readU16(reply + offsetQdCount);
    // The usual reply carries the question as it was asked: the same bytes are the same valid section, so they
    // are compared without walking them.
    if (count == query.count && size - headerSize >= query.length &&
        hashBytes<Bytes::AsSent>(reply + headerSize, query.length) == query.hash)
        return true;
    Section answered;
    if (!walkQuestion(reply, size, &answered))
        return false;
    if (count == query.count && answered.length == query.length && answered.folded(reply) == query.folded)
        return true;
    const quint8 rcode = quint8(reply[3]) & 0x0f;
    return answered.length == 0 && rcode != 0;
}

Transfer transferOf(const char *query, int size, const Question &question)
{
    Transfer transfer;
    if (question.length == 0 || (question.type != typeAxfr && question.type != typeIxfr))
        return transfer;
    transfer.kind = question.type == typeAxfr ? Transfer::Axfr : Transfer::Ixfr;
    if (transfer.kind == Transfer::Ixfr) {
        // The client's version is the SOA in the authority section.
        int pos = skipQuestions(query, size);
        if (pos >= 0)
            pos = walkRecords(query, size, pos, readU16(query + offsetAnCount), [](quint16, int, int) { return true; });
        if (pos >= 0)
            walkRecords(query, size, pos, readU16(query + offsetNsCount), [&](quint16 type, int rdata, int end) {
                if (type != typeSoa)
                    return true;
                transfer.haveClientSerial = soaSerial(query, rdata, end, &transfer.clientSerial);
                return false;
            });
    }
    return transfer;
}

bool followTransfer(Transfer &transfer, const char *reply, int size)
{
    if (transfer.state == Transfer::Done)
        return true;
    int pos = size >= headerSize && (quint8(reply[3]) & 0x0f) == 0 ? skipQuestions(reply, size) : -1;
    bool readable = pos >= 0;
    if (readable)
        pos = walkRecords(reply, size, pos, readU16(reply + offsetAnCount), [&](quint16 type, int rdata, int end) {
            quint32 serial = 0;
            const bool isSoa = type == typeSoa;
            readable = (!isSoa || soaSerial(reply, rdata, end, &serial)) && followRecord(transfer, isSoa, serial);
            return readable && transfer.state != Transfer::Done;
        });
    if (!readable || pos < 0)
        transfer.state = Transfer::Done;
    return transfer.state == Transfer::Done;
}

} // namespace dns
