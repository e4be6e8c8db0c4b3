// The control channel's frames, as any local program can send them to the service and as the desktop
// program reads them: a stream cut at arbitrary points decodes as the whole stream does, and encoded texts
// decode back unchanged.
#include "fuzzcheck.h"

#include "framecodec.h"

#include <vector>

namespace {

using Results = std::vector<std::pair<frame::Decoder::Result, QString>>;

void drain(frame::Decoder &decoder, Results *results)
{
    for (;;) {
        QString text;
        const frame::Decoder::Result result = decoder.next(&text);
        if (result == frame::Decoder::Result::NeedMore)
            return;
        results->emplace_back(result, text);
        if (result == frame::Decoder::Result::Message) {
            for (const QString &field : frame::fields(text))
                FUZZ_CHECK(!field.isEmpty() && !field.contains(QLatin1Char('|')));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    FuzzedDataProvider data(input, size);
    QByteArray stream;
    std::vector<QString> sent;
    if (data.ConsumeBool()) {
        const int count = data.ConsumeIntegralInRange<int>(0, 16);
        for (int i = 0; i < count; ++i) {
            const QString text = fuzzinput::text(data, 4096);
            sent.push_back(text);
            stream += frame::encode(text);
        }
    } else {
        stream = fuzzinput::bytes(data, 4 * 65536);
    }

    frame::Decoder whole;
    whole.append(stream);
    Results wholeResults;
    drain(whole, &wholeResults);

    frame::Decoder pieces;
    Results pieceResults;
    for (int pos = 0; pos < stream.size();) {
        const int piece = std::min(data.ConsumeIntegralInRange<int>(1, 2048), stream.size() - pos);
        pieces.append(stream.mid(pos, piece));
        pos += piece;
        drain(pieces, &pieceResults);
    }
    FUZZ_CHECK(pieceResults == wholeResults);
    FUZZ_CHECK(pieces.buffered() == whole.buffered());

    if (!sent.empty()) {
        FUZZ_CHECK(whole.buffered() == 0 && wholeResults.size() == sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            FUZZ_CHECK(wholeResults[i].first == frame::Decoder::Result::Message && wholeResults[i].second == sent[i]);
    }
    return 0;
}
