#pragma once

#include <QByteArray>
#include <QtGlobal>

// Pure helpers on DNS messages (RFC 1035 wire format) shared by the UDP and TCP forwarders.
namespace dns {

constexpr int headerSize = 12;
constexpr int tagRecordSize = 15;
constexpr int maxMessageSize = 65535;

// Identifies the question section of a message, so that a reply is matched to its query.
struct Question
{
    quint16 length = 0; // bytes of the question section, 0 when QDCOUNT is 0
    quint64 hash = 0;   // of those bytes, exactly as sent (case included)

    bool operator==(const Question &other) const { return length == other.length && hash == other.hash; }
    bool operator!=(const Question &other) const { return !(*this == other); }
};

inline quint16 readU16(const char *p)
{
    return quint16((quint8(p[0]) << 8) | quint8(p[1]));
}

inline void writeU16(char *p, quint16 value)
{
    p[0] = char(value >> 8);
    p[1] = char(value & 0xff);
}

inline quint16 messageId(const char *message)
{
    return readU16(message);
}

inline void setMessageId(char *message, quint16 id)
{
    writeU16(message, id);
}

// Appends the 15-byte tag record (TYPE 65517, class IN, TTL 0, RDATA the token, big-endian) and counts it
// in ARCOUNT. Returns false and leaves the message as it was when it is shorter than a header or its
// ARCOUNT cannot grow.
bool tagQuery(QByteArray &message, quint32 token);

// The same in a caller's buffer of `capacity` bytes that holds a message of `size` bytes: returns the tagged
// size, or -1 (message unchanged) when the message cannot carry the record or the buffer has no room for it.
int tagQuery(char *message, int size, int capacity, quint32 token);

// Walks the question section. Returns false when the message is shorter than a header or the section
// runs past the end of the message.
bool parseQuestion(const char *message, int size, Question *question);

// A reply belongs to a query when it carries the same question; an error reply without any question
// (a resolver's FORMERR, say) is accepted for any question.
bool replyMatches(const Question &query, const char *reply, int size);

} // namespace dns
