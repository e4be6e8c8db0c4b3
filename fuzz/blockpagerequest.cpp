// A browser's request to the block-page relay on 127.0.0.1:13107, from any local program: the head is
// found, and a block-page request is rewritten without letting a value add a line of its own.
#include "fuzzcheck.h"

#include "blockpagerequest.h"

namespace {

int lineBreaks(const QByteArray &bytes)
{
    return bytes.count('\r') + bytes.count('\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    FuzzedDataProvider data(input, size);
    const quint32 token = data.ConsumeIntegral<quint32>();
    const QByteArray buffer = fuzzinput::rest(data);

    const int head = blockpage::headLength(buffer);
    FUZZ_CHECK(head >= 0 && head <= buffer.size());
    if (head > 0)
        FUZZ_CHECK(buffer.mid(head - 2, 2) == "\n\n" || buffer.mid(head - 4, 4) == "\r\n\r\n");
    // The relay hands over the head alone, or what it has when no blank line comes.
    QByteArray request = head > 0 ? buffer.left(head) : buffer.left(blockpage::maxHeadSize);
    const QByteArray original = request;

    blockpage::Verdict verdict = blockpage::Verdict::NotFound;
    const QString host = blockpage::createRequest(request, token, &verdict);
    if (verdict != blockpage::Verdict::Relay) {
        FUZZ_CHECK(request == original);
        return 0;
    }
    // The new request line carries the values and no line break: every CR and LF of the rewritten request
    // is one the browser sent after its own request line's target.
    const int protocolAt = original.indexOf(" HTTP");
    FUZZ_CHECK(lineBreaks(request) == (protocolAt < 0 ? 0 : lineBreaks(original.mid(protocolAt))));
    const int lineEnd = request.indexOf('\n');
    const QByteArray line = lineEnd < 0 ? request : request.left(lineEnd);
    FUZZ_CHECK(line.startsWith("GET http"));
    FUZZ_CHECK(line.contains("&token=" + QByteArray::number(token) + "&url="));
    for (const QChar c : host)
        FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() != 0x7f);

    // The relay then checks the address the link names.
    blockpage::isAllowedServer(host, QStringLiteral("127.0.0.3,10.0.0.0/8, 192.0.2.0/24"));
    return 0;
}
