// A datagram as a local program sends it to 127.0.0.1:53, or as the resolver answers: the question is
// parsed, the query tagged, replies matched to queries, and followed as messages of a zone transfer.
#include "fuzzcheck.h"

#include "dnsmessage.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size > size_t(dns::maxMessageSize))
        return 0;
    const QByteArray message(reinterpret_cast<const char *>(input), int(size));
    const quint32 token = 0x89abcdefu;

    dns::Question question;
    const bool parsed = dns::parseQuestion(message.constData(), message.size(), &question);
    if (parsed) {
        FUZZ_CHECK(question.length <= message.size() - dns::headerSize);
        // A message is always the reply to itself, whatever its ID, flags and later sections.
        FUZZ_CHECK(dns::replyMatches(question, message.constData(), message.size()));
        QByteArray reply = message;
        dns::setMessageId(reply.data(), quint16(dns::messageId(reply.constData()) ^ 0x5a5a));
        reply[2] = char(reply[2] | 0x80);
        FUZZ_CHECK(dns::replyMatches(question, reply.constData(), reply.size()));
        // ... and so it is with the letters of its names in the other case.
        int pos = dns::headerSize;
        for (int i = dns::readU16(reply.constData() + 4); i > 0; --i) {
            while (quint8(reply[pos]) != 0 && quint8(reply[pos]) < 0xc0) {
                for (int end = pos + 1 + quint8(reply[pos]); ++pos < end;) {
                    const char c = reply[pos];
                    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                        reply[pos] = char(c ^ 0x20);
                }
            }
            pos += (quint8(reply[pos]) == 0 ? 1 : 2) + 4;
        }
        FUZZ_CHECK(dns::replyMatches(question, reply.constData(), reply.size()));
    }

    // Whatever the query and the replies, a transfer ends for good once it has ended.
    for (const dns::Transfer::Kind kind : {dns::Transfer::Axfr, dns::Transfer::Ixfr}) {
        dns::Transfer transfer =
            parsed ? dns::transferOf(message.constData(), message.size(), question) : dns::Transfer();
        transfer.kind = kind;
        bool ended = false;
        for (int i = 0; i < 3; ++i) {
            const bool done = dns::followTransfer(transfer, message.constData(), message.size());
            FUZZ_CHECK(!ended || done);
            FUZZ_CHECK(done == (transfer.state == dns::Transfer::Done));
            ended = done;
        }
    }

    // Tagging in place, in a buffer just large enough and in one a byte too small.
    QByteArray buffer = message;
    buffer.resize(message.size() + dns::tagRecordSize);
    const int tagged = dns::tagQuery(buffer.data(), message.size(), buffer.size(), token);
    QByteArray small = message;
    small.resize(message.size() + dns::tagRecordSize - 1);
    FUZZ_CHECK(dns::tagQuery(small.data(), message.size(), small.size(), token) == -1);
    FUZZ_CHECK(std::memcmp(small.constData(), message.constData(), size_t(message.size())) == 0);

    QByteArray grown = message;
    const bool grew = dns::tagQuery(grown, token);
    FUZZ_CHECK(grew == (tagged > 0));
    if (!grew) {
        FUZZ_CHECK(grown == message);
        FUZZ_CHECK(message.size() < dns::headerSize || dns::readU16(message.constData() + 10) == 0xffff);
        return 0;
    }
    FUZZ_CHECK(tagged == message.size() + dns::tagRecordSize);
    FUZZ_CHECK(grown == buffer);
    // The same message with one more additional record, carrying the token last.
    FUZZ_CHECK(dns::readU16(grown.constData() + 10) == dns::readU16(message.constData() + 10) + 1);
    FUZZ_CHECK(std::memcmp(grown.constData(), message.constData(), 10) == 0);
    FUZZ_CHECK(std::memcmp(grown.constData() + dns::headerSize, message.constData() + dns::headerSize,
                           size_t(message.size() - dns::headerSize)) == 0);
    const char *record = grown.constData() + message.size();
    FUZZ_CHECK(dns::readU16(record + 1) == 65517 && dns::readU16(record + 3) == 1);
    FUZZ_CHECK(dns::readU16(record + 11) == token >> 16 && dns::readU16(record + 13) == (token & 0xffff));
    // ... and the question parses back the same (a question cut short may now run into the record).
    dns::Question again;
    if (parsed)
        FUZZ_CHECK(dns::parseQuestion(grown.constData(), grown.size(), &again) && again == question);
    return 0;
}
