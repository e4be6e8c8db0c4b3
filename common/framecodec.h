#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The control channel's frame, the same in both directions: a 16-bit big-endian length of the body, then the
// body as QDataStream (version 17) writes a QString: a 32-bit big-endian byte length and the UTF-16 code
// units, big-endian.
namespace frame {

constexpr int prefixSize = 2;
constexpr int textLengthSize = 4;
constexpr int maxBodySize = 0xffff;
constexpr int maxTextLength = (maxBodySize - textLengthSize) / 2; // UTF-16 code units

// The frame of one message. A null text travels as an empty one (the null marker is never sent); a text
// longer than maxTextLength gives an empty array, because no frame can carry it whole.
QByteArray encode(const QString &text);

// The fields of a message: the text split at every "|", empty fields dropped.
QStringList fields(const QString &text);

// Turns the bytes read from a connection, however they were split into reads, into messages. A frame is
// decoded only once its whole body is there; a malformed body is reported and skipped, and the frames after
// it are read as usual.
class Decoder
{
public:
    enum class Result
    {
        NeedMore,   // no complete frame buffered
        Message,    // one message taken from the buffer
        BadMessage, // one malformed frame taken from the buffer and dropped
    };

    void append(const QByteArray &bytes);
    Result next(QString *text);
    void clear();
    int buffered() const { return buffer.size() - offset; }

private:
    QByteArray buffer;
    int offset = 0; // bytes at the front of buffer already decoded
};

} // namespace frame
