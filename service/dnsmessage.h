#pragma once

#include <QByteArray>
#include <QtGlobal>

// Pure helpers on DNS messages (RFC 1035 wire format) shared by the UDP and TCP forwarders.
namespace dns {

constexpr int headerSize = 12;
constexpr int tagRecordSize = 15;
constexpr int maxMessageSize = 65535;

constexpr quint16 typeSoa = 6;
constexpr quint16 typeIxfr = 251;
constexpr quint16 typeAxfr = 252;

// Identifies the question section of a message, so that a reply is matched to its query.
struct Question
{
    quint16 length = 0; // bytes of the question section, 0 when QDCOUNT is 0
    quint16 count = 0;  // QDCOUNT
    quint16 type = 0;   // QTYPE of the first question
    quint64 hash = 0;   // of those bytes, exactly as sent
    // Of them with the names' ASCII letters in lower case (RFC 4343): a resolver may answer in the case of
    // another client's query for the same name, or in a randomised one. Other bytes count exactly.
    quint64 folded = 0;

    // The same bytes, case included.
    bool operator==(const Question &other) const
    {
        return length == other.length && count == other.count && hash == other.hash;
    }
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

inline quint16 questionCount(const char *message)
{
    return readU16(message + 4);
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

// A reply belongs to a query when it carries the same question, but for the letter case of the names; an
// error reply without any question (a resolver's FORMERR, say) is accepted for any question.
bool replyMatches(const Question &query, const char *reply, int size);

// A zone transfer over TCP (AXFR, RFC 5936; IXFR, RFC 1995) is answered by a stream of messages under the
// query's ID; the stream ends with the message that carries the closing SOA record. This follows the SOA
// records of the stream, one message at a time.
struct Transfer
{
    enum Kind : quint8
    {
        None,
        Axfr,
        Ixfr
    };
    enum State : quint8
    {
        FirstSoa,  // nothing seen yet
        FirstData, // after the first SOA: an IXFR goes on incrementally (an SOA) or as a whole zone
        Zone,      // the whole zone: the next SOA closes it
        Deletions, // an IXFR difference: its old version's SOA was seen, its new one's comes next
        Additions, // an IXFR difference's additions: an SOA of the final version closes, another one opens the
                   // next difference
        Done
    };

    Kind kind = None;
    State state = FirstSoa;
    bool haveClientSerial = false;
    quint32 clientSerial = 0; // IXFR: the version the client has (the SOA of the query's authority section)
    quint32 serial = 0;       // the version transferred: the first SOA's

    bool started() const { return state != FirstSoa; }
};

// What the query asks for: a transfer (AXFR or IXFR in its first question), or kind None.
Transfer transferOf(const char *query, int size, const Question &question);

// Follows one reply of a transfer. Returns true when the transfer ends with it: the closing SOA, an IXFR's
// single SOA telling the client its version is current, an error, or a message that cannot be read.
bool followTransfer(Transfer &transfer, const char *reply, int size);

} // namespace dns
