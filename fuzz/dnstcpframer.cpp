// DNS over TCP in either direction (a local client's queries, the resolver's replies): a stream cut at
// arbitrary points must yield the same messages as the whole stream read at once, and framed messages come
// out whole and in order whatever the cuts and however often the consumer declines one.
#include "fuzzcheck.h"

#include "dnstcpframer.h"

#include <vector>

namespace {

struct Outcome
{
    std::vector<QByteArray> messages;
    bool outOfStep = false;
    int left = 0; // bytes still buffered at the end
};

Outcome readWhole(const QByteArray &stream)
{
    Outcome out;
    const int taken = dnstcp::takeMessages(stream.constData(), stream.size(), [&](const char *message, int length) {
        out.messages.emplace_back(message, length);
        return true;
    });
    out.outOfStep = taken < 0;
    if (taken >= 0)
        out.left = stream.size() - taken;
    return out;
}

// The stream arrives in reads of the given sizes; the consumer declines every other message it is offered
// first (a full queue, say) and is asked again at once, as the forwarder does once it has room.
Outcome readInPieces(const QByteArray &stream, FuzzedDataProvider &cuts)
{
    Outcome out;
    QByteArray buffer;
    int call = 0;
    for (int pos = 0; pos < stream.size() && !out.outOfStep;) {
        const int piece = std::min(cuts.ConsumeIntegralInRange<int>(1, 4096), stream.size() - pos);
        buffer.append(stream.constData() + pos, piece);
        pos += piece;
        for (;;) {
            bool declined = false;
            const bool inStep = dnstcp::takeMessages(buffer, [&](const char *message, int length) {
                if (++call % 2 == 0) {
                    declined = true;
                    return false;
                }
                FUZZ_CHECK(length >= dns::headerSize);
                out.messages.emplace_back(message, length);
                return true;
            });
            if (!inStep) {
                FUZZ_CHECK(buffer.isEmpty());
                out.outOfStep = true;
                break;
            }
            if (!declined)
                break;
        }
    }
    out.left = buffer.size();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    FuzzedDataProvider data(input, size);
    QByteArray stream;
    std::vector<QByteArray> sent;
    if (data.ConsumeBool()) {
        // Messages framed as a peer frames them.
        const int count = data.ConsumeIntegralInRange<int>(0, 16);
        for (int i = 0; i < count; ++i) {
            const int length = data.ConsumeIntegralInRange<int>(dns::headerSize, dns::maxMessageSize);
            std::string body = data.ConsumeBytesAsString(size_t(std::min(length, 2048)));
            body.resize(size_t(length), '\0');
            sent.emplace_back(body.data(), int(body.size()));
            char prefix[dnstcp::lengthPrefixSize];
            dns::writeU16(prefix, quint16(length));
            stream.append(prefix, sizeof prefix);
            stream.append(sent.back());
        }
    } else {
        stream = fuzzinput::bytes(data, 3 * dnstcp::frameCapacity);
    }

    const Outcome whole = readWhole(stream);
    const Outcome pieces = readInPieces(stream, data);
    FUZZ_CHECK(pieces.messages == whole.messages);
    FUZZ_CHECK(pieces.outOfStep == whole.outOfStep);
    FUZZ_CHECK(pieces.left == whole.left);
    if (!sent.empty() || stream.isEmpty()) {
        FUZZ_CHECK(whole.messages == sent);
        FUZZ_CHECK(!whole.outOfStep && whole.left == 0);
    }
    return 0;
}
