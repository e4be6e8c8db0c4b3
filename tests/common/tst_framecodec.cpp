/*
 * Pins down the byte layout of a frame and how the decoder recovers from bad input. A frame is a
 * two-byte body size, a four-byte text length in bytes, then the text as big-endian UTF-16. The
 * encoder is compared with fixed bytes and with what QDataStream reads. The decoder is fed through
 * append() and drained by repeated next() calls, each giving a message, a bad message or a request
 * for more bytes.
 */
#include "framecodec.h"

#include <QtTest>

using frame::Decoder;

namespace {
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Reads as 000e, a body of 14 bytes; 0000000a, a text of 10 bytes; then five two-byte characters.
// The 14 is the 4 bytes of the text length plus the 10 of text.
const QByteArray loginFrame = hex("000e0000000a004c004f00470049004e");
} // namespace

class TestFrameCodec : public QObject
{
    Q_OBJECT

private slots:
    void encodesTheProtocolsExamples();
    void roundTrip_data();
    void roundTrip();
    void nullAndOverlongTexts();
    void frameSplitOverSeveralReadsIsDecodedOnceComplete();
    void framesJoinedInOneReadAreDecodedInOrder();
    void malformedFrameIsSkippedAndTheNextOneRead_data();
    void malformedFrameIsSkippedAndTheNextOneRead();
    void fields_data();
    void fields();
};

void TestFrameCodec::encodesTheProtocolsExamples()
{
    QCOMPARE(frame::encode(QStringLiteral("LOGIN")), loginFrame);
    const QByteArray status = frame::encode(QStringLiteral("STATUSCHECKUID|1"));
    // The text has 16 characters, so 32 bytes (0x20); with the 4-byte length the body is 36
    // (0x24), and with the 2-byte prefix the frame is 38.
    QCOMPARE(status.size(), 38);
    QVERIFY(status.startsWith(hex("002400000020")));
}

void TestFrameCodec::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString(QLatin1String(""));
    QTest::newRow("ascii") << QStringLiteral("CHECKUID|dXNlcjpwYXNzd29yZA==");
    QTest::newRow("cyrillic") << QStringLiteral("Агент|версия");
    // The last character lies outside the 16-bit range and takes two UTF-16 units, so this text
    // counts as 10 units and 20 bytes.
    QTest::newRow("surrogate pair") << QString::fromUcs4(U"PERCENT|\U0001F600");
    QTest::newRow("longest") << QString(frame::maxTextLength, QLatin1Char('x'));
}

void TestFrameCodec::roundTrip()
{
    QFETCH(QString, text);
    const QByteArray bytes = frame::encode(text);
    // QString::size() counts UTF-16 units, not characters, so two bytes per unit holds for
    // surrogate pairs as well.
    QCOMPARE(bytes.size(), frame::prefixSize + frame::textLengthSize + 2 * text.size());

    // What the desktop program's QDataStream reader (and the service's old one) reads from the frame.
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_5_6);
    quint16 size = 0;
    QString read;
    in >> size >> read;
    // The prefix counts the body only, not its own two bytes.
    QCOMPARE(int(size), bytes.size() - 2);
    QCOMPARE(read, text);

    Decoder decoder;
    decoder.append(bytes);
    QString decoded;
    QCOMPARE(decoder.next(&decoded), Decoder::Result::Message);
    QCOMPARE(decoded, text);
    QCOMPARE(decoder.next(&decoded), Decoder::Result::NeedMore);
}

void TestFrameCodec::nullAndOverlongTexts()
{
    // The null marker is never sent: a null text goes as an empty one.
    QCOMPARE(frame::encode(QString()), hex("000400000000"));
    // One character over the limit yields no bytes at all, rather than a cut-off frame.
    QVERIFY(frame::encode(QString(frame::maxTextLength + 1, QLatin1Char('x'))).isEmpty());
}

void TestFrameCodec::frameSplitOverSeveralReadsIsDecodedOnceComplete()
{
    Decoder decoder;
    QString text;
    for (int i = 0; i < loginFrame.size() - 1; ++i) {
        // The login frame has 16 bytes; after each of the first 15 the decoder must ask for more
        // and keep what it has.
        decoder.append(loginFrame.mid(i, 1));
        QCOMPARE(decoder.next(&text), Decoder::Result::NeedMore);
    }
    decoder.append(loginFrame.right(1));
    QCOMPARE(decoder.next(&text), Decoder::Result::Message);
    QCOMPARE(text, QStringLiteral("LOGIN"));
    QCOMPARE(decoder.buffered(), 0);
}

void TestFrameCodec::framesJoinedInOneReadAreDecodedInOrder()
{
    const QByteArray logout = frame::encode(QStringLiteral("LOGOUT"));
    Decoder decoder;
    // The last 5 bytes hold the third frame's prefix and only three of the four bytes of its text
    // length, so the cut falls inside a header field.
    decoder.append(loginFrame + logout + logout.left(5));
    QString text;
    QCOMPARE(decoder.next(&text), Decoder::Result::Message);
    QCOMPARE(text, QStringLiteral("LOGIN"));
    QCOMPARE(decoder.next(&text), Decoder::Result::Message);
    QCOMPARE(text, QStringLiteral("LOGOUT"));
    QCOMPARE(decoder.next(&text), Decoder::Result::NeedMore);
    decoder.append(logout.mid(5));
    QCOMPARE(decoder.next(&text), Decoder::Result::Message);
    QCOMPARE(text, QStringLiteral("LOGOUT"));
}

void TestFrameCodec::malformedFrameIsSkippedAndTheNextOneRead_data()
{
    QTest::addColumn<QByteArray>("bad");
    // The body sizes in these rows match the bytes that follow, which lets the decoder find the
    // next frame; the fault is inside the body. Here 7 is 4 + 3, and 3 bytes are no whole number
    // of UTF-16 units.
    QTest::newRow("odd text length") << hex("0007"
                                            "00000003"
                                            "004c00");
    QTest::newRow("null text marker") << hex("0004"
                                             "ffffffff");
    QTest::newRow("null marker with bytes after it") << hex("0006"
                                                            "ffffffff"
                                                            "004c");
    QTest::newRow("text longer than the body") << hex("0006"
                                                      "00000004"
                                                      "004c");
    // The body has 8 bytes, 4 for the length and 4 of text, but the length claims only 2, leaving
    // 2 bytes unaccounted for.
    QTest::newRow("text shorter than the body") << hex("0008"
                                                       "00000002"
                                                       "004c004f");
    QTest::newRow("body shorter than a text length") << hex("0003"
                                                            "000000");
    QTest::newRow("empty body") << hex("0000");
    // 65535 is the most a two-byte prefix can state, so the decoder has to pass over that many
    // bytes before the login frame.
    QTest::newRow("largest body, garbage") << hex("ffff") + QByteArray(0xffff, '\xff');
}

void TestFrameCodec::malformedFrameIsSkippedAndTheNextOneRead()
{
    QFETCH(QByteArray, bad);
    Decoder decoder;
    decoder.append(bad + loginFrame);
    QString text = QStringLiteral("untouched");
    QCOMPARE(decoder.next(&text), Decoder::Result::BadMessage);
    // A bad message must not write to the output text.
    QCOMPARE(text, QStringLiteral("untouched"));
    QCOMPARE(decoder.next(&text), Decoder::Result::Message);
    QCOMPARE(text, QStringLiteral("LOGIN"));
    QCOMPARE(decoder.next(&text), Decoder::Result::NeedMore);
}

void TestFrameCodec::fields_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("word") << "LOGIN" << QStringList{"LOGIN"};
    QTest::newRow("argument") << "CHECKUID|YTpi" << QStringList{"CHECKUID", "YTpi"};
    // Empty pieces are dropped, so a field's position does not depend on extra separators, and a
    // text of separators alone gives an empty list.
    QTest::newRow("doubled separators") << "CHECKUID||YTpi" << QStringList{"CHECKUID", "YTpi"};
    QTest::newRow("leading and trailing separators") << "|VERSIONS|0.1.0|" << QStringList{"VERSIONS", "0.1.0"};
    QTest::newRow("only separators") << "|||" << QStringList{};
    QTest::newRow("empty") << "" << QStringList{};
}

void TestFrameCodec::fields()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(frame::fields(text), expected);
}

QTEST_GUILESS_MAIN(TestFrameCodec)
#include "tst_framecodec.moc"
