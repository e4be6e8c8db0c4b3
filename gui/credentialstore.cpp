/*
 * Protects the stored user data with a key derived from the PIN. kindOf tells which way in
 * applies: for a current record, deriveKey takes limits and salt through parseRecord and open
 * decrypts with the key; for the earlier form, openLegacy does it all. Storing runs newRecord,
 * deriveKey and seal. The same record bytes must reach deriveKey, seal and open, since they feed
 * both the derivation and the authentication tag.
 */
#include "credentialstore.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <sodium.h>

namespace credentialstore {

namespace {

constexpr char mark[] = {'P', 'I', 'N', 1};
constexpr int markBytes = int(sizeof mark);
constexpr unsigned char algorithm = crypto_pwhash_ALG_ARGON2ID13;
// The offsets come to 4, 5, 9 and 13; 13 plus the 16-byte salt gives the record's 29 bytes.
constexpr int algorithmAt = markBytes;
constexpr int operationsAt = algorithmAt + 1;
constexpr int memoryAt = operationsAt + 4;
constexpr int saltAt = memoryAt + 4;

static_assert(saltAt + saltBytes == recordBytes);
// kindOf knows the earlier form by its length alone, so the two lengths must differ.
static_assert(recordBytes != legacyCheckBytes);
static_assert(saltBytes == crypto_pwhash_SALTBYTES);
static_assert(nonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(tagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(keyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// sodium_init returns 1 when the library was already initialised, so only a negative result is a
// failure.
bool sodiumReady()
{
    // Safe to call from any thread and any number of times.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char *bytes(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

// The caller must have checked the size: four bytes are read from the offset, which need not be
// aligned.
quint32 number(const QByteArray &mp, int at)
{
    return qFromBigEndian<quint32>(mp.constData() + at);
}

bool within(const Limits &limits)
{
    return limits.operations >= minOperations && limits.operations <= maxOperations &&
           limits.memoryKiB >= minMemoryKiB && limits.memoryKiB <= maxMemoryKiB;
}

} // namespace

Kind kindOf(const QByteArray &mp)
{
    if (mp.isEmpty())
        return Kind::Empty;
    if (mp.size() == legacyCheckBytes)
        return Kind::Legacy;
    Record record;
    return parseRecord(mp, &record) ? Kind::Current : Kind::Damaged;
}

// The limits are written as given; parseRecord refuses a record whose limits are out of bounds, so
// callers must pass ones within them.
QByteArray newRecord(const Limits &limits)
{
    QByteArray mp(recordBytes, '\0');
    memcpy(mp.data(), mark, markBytes);
    mp[algorithmAt] = char(algorithm);
    qToBigEndian<quint32>(limits.operations, mp.data() + operationsAt);
    qToBigEndian<quint32>(limits.memoryKiB, mp.data() + memoryAt);
    if (sodiumReady())
        randombytes_buf(mp.data() + saltAt, saltBytes);
    return mp;
}

bool parseRecord(const QByteArray &mp, Record *record)
{
    if (mp.size() != recordBytes || memcmp(mp.constData(), mark, markBytes) != 0 ||
        static_cast<unsigned char>(mp.at(algorithmAt)) != algorithm)
        return false;
    // Filled apart from the output, so a refused record leaves the caller's untouched.
    Record parsed;
    parsed.limits.operations = number(mp, operationsAt);
    parsed.limits.memoryKiB = number(mp, memoryAt);
    if (!within(parsed.limits))
        return false;
    parsed.salt = mp.mid(saltAt, saltBytes);
    *record = parsed;
    return true;
}

Key deriveKey(const QString &pin, const QByteArray &mp)
{
    Record record;
    if (!sodiumReady() || !parseRecord(mp, &record))
        return nullptr;
    // The custom deleter clears the key on every path, the failed derivation included.
    std::shared_ptr<KeyBytes> key(new KeyBytes{}, [](KeyBytes *k) {
        sodium_memzero(k->data(), k->size());
        delete k;
    });
    QByteArray secret = pin.toUtf8();
    // The limit is stored in KiB and the library takes bytes: 98304 becomes 100663296.
    const int result =
        crypto_pwhash(key->data(), key->size(), secret.constData(), quint64(secret.size()), bytes(record.salt),
                      record.limits.operations, size_t(record.limits.memoryKiB) * 1024, algorithm);
    wipe(secret);
    return result == 0 ? key : nullptr;
}

QByteArray seal(const QByteArray &userData, const Key &key, const QByteArray &mp)
{
    if (!key || !sodiumReady())
        return QByteArray();
    // Laid out as nonce, ciphertext, tag: 100 bytes of user data give 24 + 100 + 16 = 140.
    QByteArray sealed(nonceBytes + userData.size() + tagBytes, '\0');
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data());
    randombytes_buf(nonce, nonceBytes);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonceBytes, &length, bytes(userData), quint64(userData.size()),
                                               bytes(mp), quint64(mp.size()), nullptr, nonce, key->data());
    return sealed;
}

bool open(const QByteArray &sealed, const Key &key, const QByteArray &mp, QByteArray *userData)
{
    // Anything under 40 bytes cannot hold nonce and tag, and would make the size below negative.
    if (!key || !sodiumReady() || sealed.size() < nonceBytes + tagBytes)
        return false;
    QByteArray plain(sealed.size() - nonceBytes - tagBytes, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plain.data()), &length, nullptr,
                                                   bytes(sealed) + nonceBytes, quint64(sealed.size() - nonceBytes),
                                                   bytes(mp), quint64(mp.size()), bytes(sealed), key->data()) != 0)
        return false;
    // Reached only after authentication, so a failed call leaves the caller's data as it was.
    wipe(*userData);
    *userData = std::move(plain);
    return true;
}

// XOR undoes itself, so one function serves both directions. With a 4-byte key, data byte 5 meets
// key byte 1.
QByteArray encodeDecode(const QByteArray &data, const QByteArray &key)
{
    if (key.isEmpty())
        return QByteArray();
    QByteArray result(data.size(), '\0');
    for (int i = 0; i < data.size(); ++i)
        result[i] = char(data.at(i) ^ key.at(i % key.size()));
    return result;
}

bool openLegacy(const QByteArray &mp, const QByteArray &stored, const QString &pin, QByteArray *userData)
{
    if (mp.size() != legacyCheckBytes || pin.isEmpty())
        return false;
    QByteArray secret = pin.toUtf8();
    // Any PIN yields some plaintext here; only the hash over PIN and plaintext tells whether it is
    // right.
    QByteArray plain = encodeDecode(stored, secret);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    hash.addData(secret);
    hash.addData(plain);
    const QByteArray check = hash.result();
    wipe(secret);
    // Compares in constant time, so the duration does not tell where the values differ.
    if (sodium_memcmp(check.constData(), mp.constData(), legacyCheckBytes) != 0) {
        wipe(plain);
        return false;
    }
    wipe(*userData);
    *userData = std::move(plain);
    return true;
}

void wipe(QByteArray &bytes)
{
    // On a shared array data() would detach and clear a fresh copy, leaving the original bytes as
    // they were.
    if (!bytes.isEmpty() && bytes.isDetached())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

} // namespace credentialstore
