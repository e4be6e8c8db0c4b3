// The stored sign-in ("mp" and "userdata" of settings.conf), which anyone with write access to the file
// may have changed: every value is classified, a damaged one opens with no key, and what is sealed opens
// only unchanged.
#include "fuzzcheck.h"

#include "credentialstore.h"

#include <sodium.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    FuzzedDataProvider data(input, size);
    const QByteArray mp = fuzzinput::bytes(data, 96);
    const QString pin = fuzzinput::text(data, 32);
    const QByteArray stored = fuzzinput::rest(data);

    auto key = std::make_shared<credentialstore::KeyBytes>();
    key->fill(0x5a);
    const credentialstore::Key fixedKey = key;

    QByteArray userData;
    credentialstore::Record record;
    switch (credentialstore::kindOf(mp)) {
    case credentialstore::Kind::Empty:
        FUZZ_CHECK(mp.isEmpty());
        break;
    case credentialstore::Kind::Current: {
        FUZZ_CHECK(credentialstore::parseRecord(mp, &record));
        FUZZ_CHECK(record.salt.size() == credentialstore::saltBytes);
        FUZZ_CHECK(record.limits.operations >= credentialstore::minOperations &&
                   record.limits.operations <= credentialstore::maxOperations);
        FUZZ_CHECK(record.limits.memoryKiB >= credentialstore::minMemoryKiB &&
                   record.limits.memoryKiB <= credentialstore::maxMemoryKiB);
        credentialstore::open(stored, fixedKey, mp, &userData);
        // Sealed under this record, the data opens back; changed in any byte, or under another record, never.
        const QByteArray sealed = credentialstore::seal(stored, fixedKey, mp);
        QByteArray opened;
        FUZZ_CHECK(credentialstore::open(sealed, fixedKey, mp, &opened) && opened == stored);
        QByteArray changed = sealed;
        const int at = data.ConsumeIntegralInRange<int>(0, changed.size() - 1);
        changed[at] = char(changed[at] ^ 0x01);
        FUZZ_CHECK(!credentialstore::open(changed, fixedKey, mp, &opened));
        QByteArray otherRecord = mp;
        otherRecord[otherRecord.size() - 1] = char(otherRecord[otherRecord.size() - 1] ^ 0x80);
        FUZZ_CHECK(!credentialstore::open(sealed, fixedKey, otherRecord, &opened));
        break;
    }
    case credentialstore::Kind::Legacy:
        FUZZ_CHECK(mp.size() == credentialstore::legacyCheckBytes);
        credentialstore::openLegacy(mp, stored, pin, &userData);
        break;
    case credentialstore::Kind::Damaged:
        FUZZ_CHECK(!credentialstore::parseRecord(mp, &record));
        FUZZ_CHECK(!credentialstore::open(stored, fixedKey, mp, &userData));
        break;
    }

    const QByteArray xorKey = pin.toUtf8();
    const QByteArray coded = credentialstore::encodeDecode(stored, xorKey);
    FUZZ_CHECK(coded.size() == (xorKey.isEmpty() ? 0 : stored.size()));
    if (!xorKey.isEmpty())
        FUZZ_CHECK(credentialstore::encodeDecode(coded, xorKey) == stored);
    credentialstore::wipe(userData);
    FUZZ_CHECK(userData.isEmpty());
    return 0;
}
