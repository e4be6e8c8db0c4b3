/*
 * Tests how sign-in data is sealed under a PIN and how values in the earlier form are still
 * opened. A record from newRecord() carries the limits and the salt; deriveKey() turns PIN and
 * record into a key, and seal() and open() take both key and record. Tables change single bytes,
 * lengths and limits to show that a damaged value is refused just as a wrong PIN is. The earlier
 * form, a SHA-512 check value with XOR-ed data, is rebuilt here and read back through
 * openLegacy().
 */
#include "credentialstore.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <QtTest>

using namespace credentialstore;

namespace {
// The cheapest limits keep the table fast; one test runs the program's own.
constexpr Limits cheap{1, 8};
// The sample has Cyrillic letters, colons and a space; base64 turns its 38 bytes into 52 plain
// ASCII ones.
const QByteArray signInData = QByteArray("ivan@example.test:Пароль:ёж 42").toBase64();
const QString pin = QStringLiteral("4711");

// The earlier form, as it was written: SHA-512 of PIN and user data, and the user data XOR-ed with the PIN.
QByteArray legacyCheck(const QString &p, const QByteArray &data)
{
    // The PIN's UTF-8 bytes come first, then the data. The digest is 64 bytes long, and it depends
    // on both, so it covers an edit of the data as well as a wrong PIN.
    return QCryptographicHash::hash(p.toUtf8() + data, QCryptographicHash::Sha512);
}
} // namespace

class TestCredentialStore : public QObject
{
    Q_OBJECT

private slots:
    void encodeDecode_data();
    void encodeDecode();
    void encodeDecodeRoundTripsForEveryKeyLength();
    void sealedUserDataOpensWithItsPinOnly();
    void programLimitsRoundTrip();
    void anyChangedByteCountsAsAWrongPin_data();
    void anyChangedByteCountsAsAWrongPin();
    void kindOfStoredValue_data();
    void kindOfStoredValue();
    void legacyValuesOpenWithTheirPinOnly_data();
    void legacyValuesOpenWithTheirPinOnly();
};

void TestCredentialStore::encodeDecode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty data, any key") << QByteArray() << QByteArray("1234") << QByteArray();
    // The third byte meets the first key byte again: 0x30 ^ 0x01 = 0x31, then 0x40 ^ 0x02 = 0x42.
    QTest::newRow("key shorter than the data repeats from its first byte")
        << QByteArray("\x10\x20\x30\x40\x50", 5) << QByteArray("\x01\x02", 2) << QByteArray("\x11\x22\x31\x42\x51", 5);
    QTest::newRow("key longer than the data")
        << QByteArray("\x0f", 1) << QByteArray("\xf0\x01", 2) << QByteArray("\xff", 1);
    // An empty key gives an empty result, not the data unchanged.
    QTest::newRow("empty key gives nothing") << QByteArray("abc") << QByteArray() << QByteArray();
}

void TestCredentialStore::encodeDecode()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, expected);
    // The namespace has to be spelled out: inside the class the test function of the same name
    // hides the one under test.
    QCOMPARE(credentialstore::encodeDecode(data, key), expected);
}

void TestCredentialStore::encodeDecodeRoundTripsForEveryKeyLength()
{
    // The data is 52 bytes, so the lengths run from 1 to 54, past the end of the data. The key
    // text is 25 bytes; four copies give 100 to cut from. A cut within a Cyrillic letter does no
    // harm, since only bytes count.
    for (int length = 1; length <= signInData.size() + 2; ++length) {
        const QByteArray key = QByteArray("Ключ-к-данным:").repeated(4).left(length);
        const QByteArray once = credentialstore::encodeDecode(signInData, key);
        QCOMPARE(once.size(), signInData.size());
        // XOR with the same key undoes itself, so one function serves both directions.
        QCOMPARE(credentialstore::encodeDecode(once, key), signInData);
    }
}

void TestCredentialStore::sealedUserDataOpensWithItsPinOnly()
{
    const QByteArray mp = newRecord(cheap);
    QCOMPARE(mp.size(), recordBytes);
    const Key key = deriveKey(pin, mp);
    QVERIFY(key);
    const QByteArray sealed = seal(signInData, key, mp);
    // Nonce, ciphertext and tag in this order; the ciphertext is as long as the data.
    QCOMPARE(sealed.size(), nonceBytes + signInData.size() + tagBytes);
    QVERIFY(!sealed.contains(signInData.left(8)));

    QByteArray opened;
    // The key is derived afresh, which shows that PIN and record alone are enough to reproduce it.
    QVERIFY(open(sealed, deriveKey(pin, mp), mp, &opened));
    QCOMPARE(opened, signInData);

    // One digit changed, one added, one missing, and a PIN with Cyrillic letters.
    for (const QString &wrong :
         {QStringLiteral("4712"), QStringLiteral("47111"), QStringLiteral("471"), QStringLiteral("ПИН4")}) {
        QByteArray none = "untouched";
        QVERIFY2(!open(sealed, deriveKey(wrong, mp), mp, &none), qPrintable(wrong));
        // A failed open() leaves the caller's buffer as it was.
        QCOMPARE(none, QByteArray("untouched"));
    }
    // The same PIN under another record (a fresh salt) derives another key.
    QVERIFY(!open(sealed, deriveKey(pin, newRecord(cheap)), mp, &opened));
    // A fresh nonce each time.
    QVERIFY(seal(signInData, key, mp) != sealed);
}

void TestCredentialStore::programLimitsRoundTrip()
{
    // Called without limits, newRecord() must store the program's defaults; parsing the record
    // back shows that it did.
    const QByteArray mp = newRecord();
    Record record;
    QVERIFY(parseRecord(mp, &record));
    QCOMPARE(record.limits.operations, defaultLimits.operations);
    QCOMPARE(record.limits.memoryKiB, defaultLimits.memoryKiB);
    QByteArray opened;
    QVERIFY(open(seal(signInData, deriveKey(pin, mp), mp), deriveKey(pin, mp), mp, &opened));
    QCOMPARE(opened, signInData);
}

void TestCredentialStore::anyChangedByteCountsAsAWrongPin_data()
{
    QTest::addColumn<QString>("value"); // "mp" or "userdata"
    QTest::addColumn<int>("offset");    // of the byte changed; -1 a truncated value
    QTest::newRow("format mark") << "mp" << 0;
    QTest::newRow("version") << "mp" << 3;
    QTest::newRow("algorithm") << "mp" << 4;
    // The operations limit fills bytes 5 to 8 and the memory limit bytes 9 to 12, most significant
    // first. Offsets 8 and 12 are their lowest bytes, where flipping the last bit shifts the value
    // by just one.
    QTest::newRow("operations limit") << "mp" << 8;
    QTest::newRow("memory limit") << "mp" << 12;
    QTest::newRow("salt") << "mp" << 13 + 7;
    QTest::newRow("last byte of the salt") << "mp" << recordBytes - 1;
    QTest::newRow("record truncated") << "mp" << -1;
    QTest::newRow("nonce") << "userdata" << 0;
    QTest::newRow("ciphertext") << "userdata" << nonceBytes + 3;
    // The tag begins right after nonce and ciphertext, so this changes its sixth byte.
    QTest::newRow("tag") << "userdata" << nonceBytes + int(signInData.size()) + 5;
    QTest::newRow("userdata truncated") << "userdata" << -1;
}

void TestCredentialStore::anyChangedByteCountsAsAWrongPin()
{
    QFETCH(QString, value);
    QFETCH(int, offset);
    QByteArray mp = newRecord(cheap);
    // Sealed while the record is still intact; the key is derived again after the change, as it
    // would be from stored values.
    QByteArray sealed = seal(signInData, deriveKey(pin, mp), mp);
    QByteArray &changed = value == QLatin1String("mp") ? mp : sealed;
    // XOR with 1 is certain to alter the byte, whatever random value it holds.
    if (offset < 0)
        changed.chop(1);
    else
        changed[offset] = char(changed.at(offset) ^ 0x01);

    QByteArray opened;
    QVERIFY(!open(sealed, deriveKey(pin, mp), mp, &opened));
    // The buffer started empty, so this shows that no partial plaintext is handed out.
    QVERIFY(opened.isEmpty());
}

void TestCredentialStore::kindOfStoredValue_data()
{
    QTest::addColumn<QByteArray>("mp");
    QTest::addColumn<int>("kind");
    // Each of these starts as a valid record and has one field overwritten, so that field alone is
    // the reason for refusal. The bounds are exceeded by exactly one.
    QByteArray tooCostly = newRecord(cheap);
    qToBigEndian<quint32>(maxMemoryKiB + 1, tooCostly.data() + 9);
    QByteArray tooManyPasses = newRecord(cheap);
    qToBigEndian<quint32>(maxOperations + 1, tooManyPasses.data() + 5);
    QByteArray noPasses = newRecord(cheap);
    qToBigEndian<quint32>(0, noPasses.data() + 5);
    QTest::newRow("empty") << QByteArray() << int(Kind::Empty);
    QTest::newRow("a record") << newRecord(cheap) << int(Kind::Current);
    QTest::newRow("the earlier check value") << legacyCheck(pin, signInData) << int(Kind::Legacy);
    // Half of the 64 bytes is not taken for the earlier form.
    QTest::newRow("part of the earlier check value") << legacyCheck(pin, signInData).left(32) << int(Kind::Damaged);
    QTest::newRow("a record with a byte more") << newRecord(cheap) + 'x' << int(Kind::Damaged);
    QTest::newRow("memory limit past the bound") << tooCostly << int(Kind::Damaged);
    QTest::newRow("operations limit past the bound") << tooManyPasses << int(Kind::Damaged);
    QTest::newRow("no passes") << noPasses << int(Kind::Damaged);
    QTest::newRow("text") << QByteArray("not a record at all, just some text") << int(Kind::Damaged);
}

void TestCredentialStore::kindOfStoredValue()
{
    QFETCH(QByteArray, mp);
    QFETCH(int, kind);
    QCOMPARE(int(kindOf(mp)), kind);
    // Nothing but a valid record gives a key, so no stored value can make a check run long or allocate much.
    QCOMPARE(bool(deriveKey(pin, mp)), kind == int(Kind::Current));
}

void TestCredentialStore::legacyValuesOpenWithTheirPinOnly_data()
{
    QTest::addColumn<QByteArray>("mp");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("entered");
    QTest::addColumn<bool>("opens");
    const QByteArray check = legacyCheck(pin, signInData);
    const QByteArray stored = credentialstore::encodeDecode(signInData, pin.toUtf8());
    const QString cyrillic = QStringLiteral("Ёжик");
    QTest::newRow("right PIN") << check << stored << pin << true;
    // Four Cyrillic letters make a key of eight bytes, so counting characters instead of bytes
    // would break this row.
    QTest::newRow("Cyrillic PIN, its UTF-8 bytes the key")
        << legacyCheck(cyrillic, signInData) << credentialstore::encodeDecode(signInData, cyrillic.toUtf8()) << cyrillic
        << true;
    QTest::newRow("wrong PIN") << check << stored << "4712" << false;
    // The two keys agree on the first four bytes; the fifth is "1" here, where the right PIN
    // starts again with "4".
    QTest::newRow("the PIN with one more character") << check << stored << "47111" << false;
    // The first stored byte is 'a' ^ '4', or 0x61 ^ 0x34 = 0x55, so putting "?" there is a real
    // change. The PIN is right, and the check value still refuses the data.
    QTest::newRow("user data edited") << check << QByteArray(stored).replace(0, 1, "?") << pin << false;
    QTest::newRow("check value shortened") << check.left(63) << stored << pin << false;
}

void TestCredentialStore::legacyValuesOpenWithTheirPinOnly()
{
    QFETCH(QByteArray, mp);
    QFETCH(QByteArray, stored);
    QFETCH(QString, entered);
    QFETCH(bool, opens);
    QByteArray opened;
    QCOMPARE(openLegacy(mp, stored, entered, &opened), opens);
    // On refusal the buffer must still be empty, as it was before the call.
    QCOMPARE(opened, opens ? signInData : QByteArray());
}

// Nothing here needs a widget, so a main() without a GUI application is enough.
QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_credentialstore.moc"
