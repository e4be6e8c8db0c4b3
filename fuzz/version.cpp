// The version the web API offers, a packed number, and the comparison with the installed one: unpacking
// gives a version the comparison takes, and the comparison is an order.
#include "fuzzcheck.h"

#include "checkerversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    FuzzedDataProvider data(input, size);
    const qint64 packedA = data.ConsumeIntegral<qint64>();
    const qint64 packedB = data.ConsumeIntegral<qint64>();
    const QString installed = fuzzinput::text(data, 64);
    const QString offered = fuzzinput::text(data, 64);
    update::progressText(data.ConsumeIntegral<qint64>(), data.ConsumeIntegral<qint64>());

    const QString a = update::unpackVersion(packedA);
    const QString b = update::unpackVersion(packedB);
    FUZZ_CHECK(update::compareVersions(a, a) == 1);
    const quint8 ab = update::compareVersions(a, b);
    const quint8 ba = update::compareVersions(b, a);
    FUZZ_CHECK(ab <= 2 && ba <= 2);
    FUZZ_CHECK((ab == 1) == (ba == 1));
    FUZZ_CHECK(ab != 2 || ba == 0);

    const quint8 forward = update::compareVersions(installed, offered);
    const quint8 backward = update::compareVersions(offered, installed);
    FUZZ_CHECK(forward <= 2 && backward <= 2);
    FUZZ_CHECK(forward != 2 || backward == 0);
    if (forward == 1)
        FUZZ_CHECK(backward == 1);
    // An offer the service reads from the web API against the installed version, as it sends it on.
    update::compareVersions(installed, b);
    return 0;
}
