/*
 * Table-driven tests of the functions that handle a block-page request as raw bytes, with no
 * socket involved. headLength() finds the end of a request head, createRequest() rewrites a head
 * in place for the block-page server and returns that server's host, isAllowedServer() checks a
 * host against a list, and statusPage() builds a local answer. Rows share no state, and expected
 * requests are compared byte for byte, so a change in header order or parameter order fails a row.
 */
#include "blockpagerequest.h"

#include <QtTest>

using blockpage::Verdict;

// QFETCH and addColumn() carry values in a QVariant, which needs the enum registered as a
// metatype. The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(blockpage::Verdict)

namespace {
// Ends with the blank line, so whatever is put before it becomes a complete request head.
const QByteArray headers = "Host: 127.0.0.1:13107\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
// The same headers after rewriting: only the address and port in Host differ.
const QByteArray rewrittenHeaders = "Host: 127.0.0.3:80\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";

// The query goes in without any encoding, so a row can place a tab, a space or raw UTF-8 bytes in
// it.
QByteArray get(const QByteArray &query)
{
    return "GET /?" + query + " HTTP/1.1\r\n" + headers;
}

QByteArray fetch(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\n" + rewrittenHeaders;
}
} // namespace

class TestBlockPageRequest : public QObject
{
    Q_OBJECT

private slots:
    void createRequest_data();
    void createRequest();
    void headEndsAtTheBlankLine_data();
    void headEndsAtTheBlankLine();
    void statusPageIsACompleteAnswer();
    void onlyListedServersReceiveTheToken_data();
    void onlyListedServersReceiveTheToken();
};

void TestBlockPageRequest::createRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<quint32>("token");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("expected"); // the rewritten request, or the request unchanged

    const QByteArray blocked = "http://127.0.0.3/blocked?hostname=";

    // The blockpage value becomes the host of an absolute target, the token goes between hostname
    // and url, and x%20y stays encoded as it came.
    QTest::newRow("block-page request")
        << get("hostname=blocked.example.test&url=http://blocked.example.test/x%20y&blockpage=127.0.0.3") << 1001u
        << Verdict::Relay << "127.0.0.3"
        << fetch(blocked + "blocked.example.test&token=1001&url=http://blocked.example.test/x%20y");
    QTest::newRow("protocol version kept")
        << QByteArray("GET /?hostname=h&url=u&blockpage=127.0.0.3 HTTP/1.0\r\n\r\n") << 7u << Verdict::Relay
        << "127.0.0.3" << QByteArray("GET " + blocked + "h&token=7&url=u HTTP/1.0\r\n\r\n");
    // The bare word, with no value, switches the target from http to https.
    QTest::newRow("blockpage-tls at the very start")
        << get("blockpage-tls&hostname=h&url=u&blockpage=127.0.0.3") << 1u << Verdict::Relay << "127.0.0.3"
        << fetch("https://127.0.0.3/blocked?hostname=h&token=1&url=u");
    // The word counts wherever it stands: here it is only the start of the url value, and the
    // target still becomes https.
    QTest::newRow("blockpage-tls inside a value")
        << get("hostname=h&url=blockpage-tls.test&blockpage=127.0.0.3") << 1u << Verdict::Relay << "127.0.0.3"
        << fetch("https://127.0.0.3/blocked?hostname=h&token=1&url=blockpage-tls.test");
    // "hostname=" has no value part, so it does not overwrite the earlier h. The empty piece
    // between the two ampersands is ignored too.
    QTest::newRow("empty value keeps the earlier one")
        << get("hostname=h&hostname=&url=u&&blockpage=127.0.0.3") << 1u << Verdict::Relay << "127.0.0.3"
        << fetch(blocked + "h&token=1&url=u");
    QTest::newRow("empty value alone reads as empty")
        << get("hostname=&url=u&blockpage=127.0.0.3") << 1u << Verdict::Relay << "127.0.0.3"
        << fetch(blocked + "&token=1&url=u");
    // Splitting the second url at = gives three parts, which is not a pair, so the earlier u
    // remains.
    QTest::newRow("value holding = is ignored")
        << get("url=u&url=http://x.test/?a=b&hostname=h&blockpage=127.0.0.3") << 1u << Verdict::Relay << "127.0.0.3"
        << fetch(blocked + "h&token=1&url=u");
    // The split gives "hostname", an empty part and "h"; without the empty part a normal pair is
    // left.
    QTest::newRow("empty parts of a pair are dropped")
        << get("hostname==h&url=u&blockpage=127.0.0.3") << 1u << Verdict::Relay << "127.0.0.3"
        << fetch(blocked + "h&token=1&url=u");
    QTest::newRow("repeated keys: the last wins")
        << get("hostname=a&blockpage=127.0.0.9&hostname=b&url=u&blockpage=127.0.0.3") << 1u << Verdict::Relay
        << "127.0.0.3" << fetch(blocked + "b&token=1&url=u");
    // The largest quint32: passed through a signed 32-bit int it would be printed as -1.
    QTest::newRow("token above 2147483647")
        << get("hostname=h&url=u&blockpage=127.0.0.3") << 4294967295u << Verdict::Relay << "127.0.0.3"
        << fetch(blocked + "h&token=4294967295&url=u");
    // The verdict is still Relay although the host is empty, so a caller has to check the host as
    // well. isAllowedServer() refuses an empty one, as a row further down shows.
    QTest::newRow("missing keys read as empty")
        << get("other=1") << 5u << Verdict::Relay << ""
        << QByteArray("GET http:///blocked?hostname=&token=5&url= HTTP/1.1\r\n"
                      "Host: :80\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
    QTest::newRow("every relay address:port is rewritten, others are not")
        << QByteArray("GET /?hostname=h&url=u&blockpage=127.0.0.3 HTTP/1.1\r\nHost: 127.0.0.1:13107\r\n"
                      "Referer: http://127.0.0.1:13107/\r\nOrigin: http://127.0.0.1:8080\r\n\r\n")
        << 1u << Verdict::Relay << "127.0.0.3"
        << QByteArray("GET " + blocked +
                      "h&token=1&url=u HTTP/1.1\r\nHost: 127.0.0.3:80\r\n"
                      "Referer: http://127.0.0.3:80/\r\nOrigin: http://127.0.0.1:8080\r\n\r\n");
    QTest::newRow("UTF-8 value passes as it came")
        << get("hostname=\xd0\xbf\xd1\x80\xd0\xb8.test&url=u&blockpage=127.0.0.3") << 1u << Verdict::Relay
        << "127.0.0.3" << fetch(blocked + "\xd0\xbf\xd1\x80\xd0\xb8.test&token=1&url=u");
    // Only values copied into the new target are checked; note is dropped, and its tab with it.
    QTest::newRow("unsafe bytes in a key not used are harmless")
        << get("hostname=h&note=a\tb&url=u&blockpage=127.0.0.3") << 1u << Verdict::Relay << "127.0.0.3"
        << fetch(blocked + "h&token=1&url=u");

    // The url value runs across the line breaks up to the later HTTP/1.1. Copied into the target,
    // it would put a second request line on the connection to the server.
    const QByteArray smuggling =
        "GET /?hostname=h&blockpage=127.0.0.3&url=x\r\nX: 1\r\n\r\nGET /steal?y HTTP/1.1\r\n" + headers;
    // A rejected request keeps its bytes, but the host is still returned, so the verdict has to be
    // looked at before the host is used.
    QTest::newRow("CR LF in a value") << smuggling << 1u << Verdict::BadRequest << "127.0.0.3" << smuggling;
    // A space would end the target early and leave "b" where the protocol version belongs.
    QTest::newRow("space in a value") << get("hostname=h&url=a b&blockpage=127.0.0.3") << 1u << Verdict::BadRequest
                                      << "127.0.0.3" << get("hostname=h&url=a b&blockpage=127.0.0.3");
    QTest::newRow("tab in the host name") << get("hostname=a\tb&url=u&blockpage=127.0.0.3") << 1u << Verdict::BadRequest
                                          << "127.0.0.3" << get("hostname=a\tb&url=u&blockpage=127.0.0.3");
    const QByteArray noVersion = "GET /?hostname=h&url=u&blockpage=127.0.0.3\r\n\r\n";
    // With no version to end the query, the last value runs to the end of the buffer, which is why
    // the returned host includes the line breaks.
    QTest::newRow("no protocol version") << noVersion << 1u << Verdict::BadRequest << "127.0.0.3\r\n\r\n" << noVersion;
    const QByteArray icon = "GET /favicon.ico HTTP/1.1\r\n" + headers;
    QTest::newRow("page icon") << icon << 1u << Verdict::NotFound << "" << icon;
    const QByteArray post = "POST /?hostname=h&url=u&blockpage=127.0.0.3 HTTP/1.1\r\n" + headers;
    // The query is the usual good one; the method alone makes this NotFound.
    QTest::newRow("not a GET") << post << 1u << Verdict::NotFound << "" << post;
    const QByteArray root = "GET / HTTP/1.1\r\n" + headers;
    QTest::newRow("no query") << root << 1u << Verdict::NotFound << "" << root;
}

void TestBlockPageRequest::createRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(quint32, token);
    QFETCH(Verdict, verdict);
    QFETCH(QString, host);
    QFETCH(QByteArray, expected);

    // Starting from Relay means that a row expecting a rejection passes only if the function
    // really sets the verdict.
    Verdict got = Verdict::Relay;
    QCOMPARE(blockpage::createRequest(request, token, &got), host);
    QCOMPARE(int(got), int(verdict));
    QCOMPARE(request, expected);
}

void TestBlockPageRequest::headEndsAtTheBlankLine_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("length");

    QTest::newRow("whole head") << get("a=b") << get("a=b").size();
    // Without the last two bytes only one CR LF is left at the end, so the head is incomplete and
    // the length is 0.
    QTest::newRow("blank line not yet here") << get("a=b").chopped(2) << 0;
    QTest::newRow("only the request line") << QByteArray("GET /?a=b HTTP/1.1\r\n") << 0;
    // The length covers the first head only, so the second request stays in the buffer.
    QTest::newRow("second request behind") << get("a=b") + get("c=d") << get("a=b").size();
    // 19 bytes of request line, 8 of Host and 1 for the blank line make 28; the GET behind them is
    // not counted.
    QTest::newRow("bare line feeds") << QByteArray("GET /?a=b HTTP/1.1\nHost: x\n\nGET") << 28;
}

void TestBlockPageRequest::headEndsAtTheBlankLine()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, length);
    QCOMPARE(blockpage::headLength(buffer), length);
}

void TestBlockPageRequest::statusPageIsACompleteAnswer()
{
    for (int code : {400, 404, 502, 503, 504}) {
        for (bool closing : {false, true}) {
            const QByteArray page = blockpage::statusPage(code, closing);
            const int split = page.indexOf("\r\n\r\n");
            QVERIFY(split > 0);
            const QByteArray head = page.left(split);
            const QByteArray body = page.mid(split + 4);
            QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(code) + ' '), head.constData());
            // The length has to match the body: too small cuts the page short, too large leaves
            // the client waiting.
            QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(body.size())));
            // Checked in both directions: the header must also be absent when the connection stays
            // open.
            QCOMPARE(head.contains("\r\nConnection: close"), closing);
            QVERIFY(body.contains("</html>"));
        }
    }
    QVERIFY(blockpage::statusPage(502, false).startsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    QVERIFY(blockpage::statusPage(404, true).startsWith("HTTP/1.1 404 Not Found\r\n"));
    QVERIFY(blockpage::statusPage(400, true).startsWith("HTTP/1.1 400 Bad Request\r\n"));
    QVERIFY(blockpage::statusPage(503, false).startsWith("HTTP/1.1 503 Service Unavailable\r\n"));
}

void TestBlockPageRequest::onlyListedServersReceiveTheToken_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("allowed");
    QTest::addColumn<bool>("result");

    QTest::newRow("listed") << "127.0.0.3"
                            << "127.0.0.3,127.0.0.6" << true;
    QTest::newRow("second listed") << "127.0.0.6"
                                   << "127.0.0.3, 127.0.0.6" << true;
    QTest::newRow("not listed") << "127.0.0.9"
                                << "127.0.0.3,127.0.0.6" << false;
    QTest::newRow("in a listed subnet") << "198.51.100.77"
                                        << "198.51.100.0/24" << true;
    QTest::newRow("outside the subnet") << "198.51.101.1"
                                        << "198.51.100.0/24" << false;
    QTest::newRow("a name, not an address") << "blockpage.example.test"
                                            << "127.0.0.3" << false;
    QTest::newRow("empty") << ""
                           << "127.0.0.3" << false;
    QTest::newRow("IPv6") << "::1"
                          << "127.0.0.3" << false;
    // An empty list allows no server, rather than every server.
    QTest::newRow("empty list") << "127.0.0.3"
                                << "" << false;
    // Neither "x/99" nor the empty entry stops the search, so the address after them is still
    // found.
    QTest::newRow("broken list entries are skipped") << "127.0.0.3"
                                                     << "x/99,,127.0.0.3" << true;
}

void TestBlockPageRequest::onlyListedServersReceiveTheToken()
{
    QFETCH(QString, host);
    QFETCH(QString, allowed);
    QFETCH(bool, result);
    QCOMPARE(blockpage::isAllowedServer(host, allowed), result);
}

QTEST_GUILESS_MAIN(TestBlockPageRequest)
#include "tst_blockpagerequest.moc"
