/*
 * Turns message texts into length-prefixed frames and back. encode() builds a whole frame; a
 * Decoder collects received bytes with append(), and next() takes one frame at a time until it
 * returns NeedMore. Taking a frame only moves offset; the next append() that brings bytes drops
 * what lies before it.
 */
#include "framecodec.h"

#include "controlchannel.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

namespace frame {

namespace {
constexpr int streamVersion = 17; // QDataStream::Qt_5_6, the version both ends speak
constexpr quint32 nullTextMarker = 0xffffffff;
} // namespace

QByteArray encode(const QString &text)
{
    if (text.size() > maxTextLength)
        return QByteArray();
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    // A zero holds the place of the length until the body is written: "AB" makes a block of 10
    // bytes, so 8 goes there.
    out << quint16(0) << (text.isNull() ? QString(QLatin1String("")) : text);
    out.device()->seek(0);
    out << quint16(block.size() - prefixSize);
    return block;
}

QStringList fields(const QString &text)
{
    return text.split(channel::separator, Qt::SkipEmptyParts);
}

void Decoder::append(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // What is left before the append is at most one incomplete frame, so the move stays small.
    if (offset > 0) {
        buffer.remove(0, offset);
        offset = 0;
    }
    buffer.append(bytes);
}

Decoder::Result Decoder::next(QString *text)
{
    if (buffered() < prefixSize)
        return Result::NeedMore;
    const char *start = buffer.constData() + offset;
    const int bodySize = qFromBigEndian<quint16>(start);
    if (buffered() < prefixSize + bodySize)
        return Result::NeedMore;
    // The frame counts as taken before its body is checked, so a malformed one is skipped rather
    // than met again.
    offset += prefixSize + bodySize;
    const char *body = start + prefixSize;

    if (bodySize < textLengthSize)
        return Result::BadMessage;
    const quint32 textBytes = qFromBigEndian<quint32>(body);
    // The text must fill the body exactly: a body of 8 bytes needs textBytes to be 4.
    if (textBytes == nullTextMarker || textBytes % 2 != 0 || textBytes != quint32(bodySize - textLengthSize))
        return Result::BadMessage;

    const int length = int(textBytes / 2);
    QString decoded(length, Qt::Uninitialized);
    const char *units = body + textLengthSize;
    for (int i = 0; i < length; ++i)
        decoded[i] = QChar(qFromBigEndian<quint16>(units + 2 * qptrdiff(i)));
    *text = decoded;
    return Result::Message;
}

void Decoder::clear()
{
    buffer.clear();
    offset = 0;
}

} // namespace frame
