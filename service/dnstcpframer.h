#pragma once

#include <QByteArray>
#include <QVector>

// DNS over TCP (RFC 1035, RFC 7766): every message is preceded by its length as two big-endian bytes. A read
// may end inside a message or hold several, so both directions are framed by this prefix.
namespace dnstcp {

constexpr int lengthPrefixSize = 2;

// Moves every whole message at the front of `stream` to `messages` (without their prefixes); what is left in
// `stream` is the start of the next message. Returns false when a prefix announces fewer bytes than a DNS
// header: the stream is out of step and the connection must be dropped. Messages before that one are kept.
bool takeMessages(QByteArray &stream, QVector<QByteArray> &messages);

// The message behind its length prefix, ready for a single write. The message must not exceed 65535 bytes.
QByteArray frame(const QByteArray &message);

} // namespace dnstcp
