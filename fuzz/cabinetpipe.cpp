// The engine host's reports as the desktop program reads them from the pipe: whatever the bytes, a message it
// accepts is one the host could have sent (encoded again, it decodes to itself), and a cookie it accepts travels
// unchanged.
#include "fuzzcheck.h"

#include "cabinetprotocol.h"
#include "framecodec.h"

#include <QNetworkCookie>

namespace {

// Reads the first frame only. Nothing comes back both when the bytes hold no whole message at
// their start and when the protocol refuses the text from this sender, so the caller can't tell
// the two apart.
std::optional<cabinetpipe::Message> decodeFrame(const QByteArray &bytes, cabinetpipe::Sender sender)
{
    frame::Decoder decoder;
    decoder.append(bytes);
    QString text;
    if (decoder.next(&text) != frame::Decoder::Result::Message)
        return std::nullopt;
    return cabinetpipe::decode(text, sender);
}

// Takes a message that decode has accepted from this sender; the same sender must be passed on, as
// the second decoding is judged by it too.
void checkMessage(const cabinetpipe::Message &message, cabinetpipe::Sender sender)
{
    const QByteArray again = cabinetpipe::encode(message.command, message.args);
    FUZZ_CHECK(!again.isEmpty());
    const std::optional<cabinetpipe::Message> decoded = decodeFrame(again, sender);
    FUZZ_CHECK(decoded && decoded->command == message.command && decoded->args == message.args);
    // The arguments of these three commands are a cookie's fields, so decode must not accept any
    // that cookieFromFields refuses.
    if (message.command == cabinetpipe::Command::CookieAdded ||
        message.command == cabinetpipe::Command::CookieRemoved || message.command == cabinetpipe::Command::SetCookie) {
        const std::optional<QNetworkCookie> cookie = cabinetpipe::cookieFromFields(message.args);
        FUZZ_CHECK(cookie && !cookie->name().isEmpty() && !cookie->domain().isEmpty());
        const std::optional<QNetworkCookie> same = cabinetpipe::cookieFromFields(cabinetpipe::cookieFields(*cookie));
        // Of the expiry only its presence is compared, through isSessionCookie; a changed date
        // would pass here.
        FUZZ_CHECK(same && same->name() == cookie->name() && same->value() == cookie->value() &&
                   same->domain() == cookie->domain() && same->path() == cookie->path() &&
                   same->isSecure() == cookie->isSecure() && same->isHttpOnly() == cookie->isHttpOnly() &&
                   same->isSessionCookie() == cookie->isSessionCookie());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    FuzzedDataProvider data(input, size);
    const bool asText = data.ConsumeBool();
    frame::Decoder decoder;
    // Framed text gets past the decoder to the message parsing, while raw bytes test the framing
    // itself.
    if (asText)
        decoder.append(frame::encode(fuzzinput::text(data, 8192)));
    else
        decoder.append(fuzzinput::rest(data));
    for (;;) {
        QString text;
        const frame::Decoder::Result result = decoder.next(&text);
        if (result == frame::Decoder::Result::NeedMore)
            break;
        // A result that is neither a message nor NeedMore doesn't end the stream: later frames are
        // still read.
        if (result != frame::Decoder::Result::Message)
            continue;
        for (const cabinetpipe::Sender sender : {cabinetpipe::Sender::Host, cabinetpipe::Sender::Program}) {
            if (const std::optional<cabinetpipe::Message> message = cabinetpipe::decode(text, sender))
                checkMessage(*message, sender);
        }
    }
    return 0;
}
