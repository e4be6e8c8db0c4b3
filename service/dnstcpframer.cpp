/*
 * Splits a TCP byte stream into DNS messages by their 16-bit length prefixes, and adds that prefix
 * to an outgoing message.
 */
#include "dnstcpframer.h"

#include "dnsmessage.h"

namespace dnstcp {

bool takeMessages(QByteArray &stream, QVector<QByteArray> &messages)
{
    int pos = 0;
    bool inStep = true;
    while (stream.size() - pos >= lengthPrefixSize) {
        const int length = dns::readU16(stream.constData() + pos);
        // Message boundaries are lost here: the remaining bytes are discarded, but messages
        // already appended stay.
        if (length < dns::headerSize) {
            inStep = false;
            break;
        }
        // A partial message keeps its prefix in `stream` until a later call.
        if (stream.size() - pos - lengthPrefixSize < length)
            break;
        messages.append(stream.mid(pos + lengthPrefixSize, length));
        pos += lengthPrefixSize + length;
    }
    if (!inStep)
        stream.clear();
    else if (pos > 0)
        stream.remove(0, pos);
    return inStep;
}

QByteArray frame(const QByteArray &message)
{
    // The cast below would wrap a larger size: 65536 becomes 0.
    Q_ASSERT(message.size() <= dns::maxMessageSize);
    QByteArray out(lengthPrefixSize, Qt::Uninitialized);
    dns::writeU16(out.data(), quint16(message.size()));
    out.reserve(lengthPrefixSize + message.size());
    out.append(message);
    return out;
}

} // namespace dnstcp
