// /etc/resolv.conf as any program or administrator may leave it, brushed by the service: no line is lost
// in the reading, brushing the written file again changes nothing, and the file ends with the one name
// server of the state.
#include "fuzzcheck.h"

#include "checkerdns.h"
#include "watchedfile.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(input), int(size));
    const QString text = watchedfile::textOf(file);
    FUZZ_CHECK(text.count(QLatin1Char('\n')) == file.count('\n'));

    for (const bool signedIn : {false, true}) {
        const QStringList brushed = resolvconf::brushLines(resolvconf::splitLines(text), signedIn);
        const QByteArray written = resolvconf::joinLines(brushed);
        const QStringList again =
            resolvconf::brushLines(resolvconf::splitLines(watchedfile::textOf(written)), signedIn);
        FUZZ_CHECK(again == brushed);
        FUZZ_CHECK(resolvconf::joinLines(again) == written);
        const QString nameServer = signedIn ? resolvconf::localNameServer : resolvconf::publicNameServer;
        FUZZ_CHECK(brushed.last() == QStringLiteral("nameserver ") + nameServer);
        FUZZ_CHECK(std::count_if(brushed.begin(), brushed.end(), [](const QString &line) {
                       return line.startsWith(QLatin1String("nameserver"));
                   }) == 1);
    }
    return 0;
}
