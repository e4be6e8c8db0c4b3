// The permitted users of settings.conf, which go into the sudo rules as they are: only plain user and
// group names pass, and they parse back to themselves.
#include "fuzzcheck.h"

#include "permittedusers.h"

#include <QRegularExpression>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(input), int(size));
    const permittedusers::List list = permittedusers::parse(text);
    static const QRegularExpression plain(QStringLiteral("\\A%?[A-Za-z0-9_.$-]+\\z"));
    for (const QString &entry : list.entries) {
        FUZZ_CHECK(plain.match(entry).hasMatch());
        FUZZ_CHECK(entry != QLatin1String("ALL") && entry != QLatin1String("%ALL"));
    }
    FUZZ_CHECK(list.entries.size() + list.rejected.size() <= text.count(QLatin1Char(',')) + 1);

    const QString joined = list.entries.join(QLatin1Char(','));
    const permittedusers::List again = permittedusers::parse(joined);
    FUZZ_CHECK(again.entries == list.entries && again.rejected.isEmpty());
    FUZZ_CHECK(permittedusers::permits(list.entries, 0));
    permittedusers::permits(list.entries, 65534);
    return 0;
}
