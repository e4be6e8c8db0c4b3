#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Small DNS messages built byte by byte, so that the tests do not reuse the code they check.
namespace fixtures {

inline QByteArray u16(int value)
{
    QByteArray out(2, '\0');
    out[0] = char((value >> 8) & 0xff);
    out[1] = char(value & 0xff);
    return out;
}

inline QByteArray encodeName(const QString &name)
{
    QByteArray out;
    for (const QString &label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const QByteArray bytes = label.toLatin1();
        out.append(char(bytes.size()));
        out.append(bytes);
    }
    out.append('\0');
    return out;
}

// An OPT pseudo-record (EDNS, 1232-byte payload), as dig sends it.
inline QByteArray optRecord()
{
    return QByteArray::fromHex("00002904d0000000000000");
}

inline QByteArray query(int id, const QString &name, int qtype = 1, const QList<QByteArray> &additional = {})
{
    QByteArray out = u16(id) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(additional.size());
    out += encodeName(name) + u16(qtype) + u16(1);
    for (const QByteArray &record : additional)
        out += record;
    return out;
}

// A reply to `question` (the query's own bytes) with one A record.
inline QByteArray reply(const QByteArray &question, int id, int rcode = 0)
{
    QByteArray out = question.left(12);
    out.replace(0, 2, u16(id));
    out.replace(2, 2, u16(0x8180 | rcode));
    out.replace(6, 2, u16(1));
    out.replace(8, 2, u16(0));
    out.replace(10, 2, u16(0));
    int pos = 12;
    while (quint8(question[pos]) != 0)
        pos += 1 + quint8(question[pos]);
    pos += 1 + 4;
    out += question.mid(12, pos - 12);
    out += QByteArray::fromHex("c00c000100010000003c0004c0000201");
    return out;
}

inline QByteArray u32(quint32 value)
{
    return u16(int(value >> 16)) + u16(int(value & 0xffff));
}

// A record of `name` with class IN and TTL 3600, names uncompressed.
inline QByteArray record(const QString &name, int type, const QByteArray &rdata)
{
    return encodeName(name) + u16(type) + u16(1) + u32(3600) + u16(rdata.size()) + rdata;
}

inline QByteArray soaRecord(const QString &zone, quint32 serial)
{
    const QByteArray rdata = encodeName(QStringLiteral("ns.") + zone) + encodeName(QStringLiteral("admin.") + zone) +
                             u32(serial) + u32(3600) + u32(600) + u32(86400) + u32(300);
    return record(zone, 6, rdata);
}

inline QByteArray aRecord(const QString &name, int lastByte)
{
    return record(name, 1, QByteArray::fromHex("c0000200") + QByteArray(1, char(lastByte)));
}

// An IXFR query from version `serial`: its SOA in the authority section (RFC 1995).
inline QByteArray ixfrQuery(int id, const QString &zone, quint32 serial)
{
    QByteArray out = query(id, zone, 251);
    out.replace(8, 2, u16(1));
    return out + soaRecord(zone, serial);
}

// One message of a zone transfer's reply to `asked`: its question (unless left out, as RFC 5936 allows after
// the first message) and these answer records.
inline QByteArray transferMessage(const QByteArray &asked, int id, const QList<QByteArray> &answers,
                                  bool withQuestion = true, int rcode = 0)
{
    int end = 12;
    while (quint8(asked[end]) != 0)
        end += 1 + quint8(asked[end]);
    end += 1 + 4;
    QByteArray out = u16(id) + u16(0x8400 | rcode) + u16(withQuestion ? 1 : 0) + u16(answers.size()) + u16(0) + u16(0);
    if (withQuestion)
        out += asked.mid(12, end - 12);
    for (const QByteArray &answer : answers)
        out += answer;
    return out;
}

} // namespace fixtures
