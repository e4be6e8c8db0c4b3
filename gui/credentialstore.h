#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <memory>

// The stored sign-in: the keys "mp" and "userdata" of the settings group "user". Pure functions, so that the
// controller stays small and the formats can be tested and fuzzed directly.
//
// "mp" is a record of the key derivation, 29 bytes: the mark "PIN", the format version 1, the algorithm
// (libsodium's Argon2id 1.3, 2), the operations limit and the memory limit in KiB (each 32 bits, big-endian),
// and a random 16-byte salt. "userdata" is a random 24-byte nonce followed by the XChaCha20-Poly1305 encryption
// of the user data (its length plus a 16-byte tag), under the key derived from the PIN's UTF-8 bytes, with the
// whole "mp" record as associated data: a PIN is right when it decrypts "userdata" authentically.
//
// The earlier form is still read: a 64-byte "mp", the SHA-512 of the PIN's UTF-8 bytes followed by the user
// data, and "userdata" the user data XOR-ed with the PIN. A right PIN on it is re-stored in the current form.
namespace credentialstore {

constexpr int saltBytes = 16;
constexpr int nonceBytes = 24;
constexpr int tagBytes = 16;
constexpr int keyBytes = 32;
constexpr int recordBytes = 4 + 1 + 4 + 4 + saltBytes;
constexpr int legacyCheckBytes = 64;

// Argon2id's cost: one derivation takes about a third of a second on the machines the program runs on.
struct Limits
{
    quint32 operations = 2;
    quint32 memoryKiB = 96 * 1024;
};
constexpr Limits defaultLimits{};

// The bounds a stored record must keep, so that a damaged file cannot make one check take minutes or
// gigabytes.
constexpr quint32 minOperations = 1;
constexpr quint32 maxOperations = 16;
constexpr quint32 minMemoryKiB = 8;
constexpr quint32 maxMemoryKiB = 1024 * 1024;

enum class Kind
{
    Empty,   // nothing stored
    Current, // a record of this format
    Legacy,  // the earlier 64-byte check value
    Damaged, // anything else: no PIN opens it
};

Kind kindOf(const QByteArray &mp);

struct Record
{
    Limits limits;
    QByteArray salt;
};

// A new record with a fresh random salt.
QByteArray newRecord(const Limits &limits = defaultLimits);

// The record's limits and salt; false for a value that is not a record of this format or whose limits are
// outside the bounds.
bool parseRecord(const QByteArray &mp, Record *record);

// A key that is wiped when its last owner lets it go.
using KeyBytes = std::array<unsigned char, keyBytes>;
using Key = std::shared_ptr<const KeyBytes>;

// The key for the PIN under the record's limits and salt; null when the record is not valid or the
// derivation fails (it needs the record's memory). Takes the record's time: never on the GUI thread.
Key deriveKey(const QString &pin, const QByteArray &mp);

// The value of "userdata" for the user data under the key, bound to the record.
QByteArray seal(const QByteArray &userData, const Key &key, const QByteArray &mp);

// The user data, when "userdata" was sealed under this key and record and is unchanged; false otherwise.
bool open(const QByteArray &sealed, const Key &key, const QByteArray &mp, QByteArray *userData);

// The repeating-key XOR of the earlier form: byte i of data with byte i modulo the key's length of the key.
// An empty key gives an empty result.
QByteArray encodeDecode(const QByteArray &data, const QByteArray &key);

// The user data, when the PIN is the right one for values of the earlier form; false otherwise.
bool openLegacy(const QByteArray &mp, const QByteArray &stored, const QString &pin, QByteArray *userData);

// Overwrites the bytes (when no other copy shares them) and empties the array.
void wipe(QByteArray &bytes);

} // namespace credentialstore
