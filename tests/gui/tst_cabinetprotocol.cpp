#include "cabinetcookies.h"
#include "cabinetprotocol.h"
#include "framecodec.h"

#include <QDateTime>
#include <QtTest>

using cabinetpipe::Command;
using cabinetpipe::Sender;

Q_DECLARE_METATYPE(cabinetpipe::Sender)
Q_DECLARE_METATYPE(cabinetpipe::Command)

namespace {

QString frameText(const QByteArray &frame)
{
    frame::Decoder decoder;
    decoder.append(frame);
    QString text;
    return decoder.next(&text) == frame::Decoder::Result::Message ? text : QStringLiteral("(no frame)");
}

QString cookieText(const QNetworkCookie &cookie, const QString &domain)
{
    QNetworkCookie c = cookie;
    c.setDomain(domain);
    const QStringList fields = cabinetpipe::cookieFields(c);
    return fields.join(QLatin1Char('|'));
}

QNetworkCookie cookie(const QByteArray &name, const QString &domain, const QString &path = QStringLiteral("/"))
{
    QNetworkCookie c(name, "v");
    c.setDomain(domain);
    c.setPath(path);
    return c;
}

} // namespace

// The pipe between the program and the engine's host: what each side accepts of the other, and the cookies the
// program keeps between two hosts.
class TestCabinetProtocol : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void fieldsTravelUnchanged_data();
    void fieldsTravelUnchanged();
    void cookiesTravelUnchanged_data();
    void cookiesTravelUnchanged();
    void jarKeepsOneCookiePerNameDomainAndPath();
    void jarIsBounded();
};

void TestCabinetProtocol::decode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Sender>("sender");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("args");
    const Sender program = Sender::Program, host = Sender::Host;
    const QString session = cookieText(cookie("session", QStringLiteral("cloud.test")), QStringLiteral("cloud.test"));

    QTest::newRow("start with origins") << "start|https://cloud.test/cabinet/|https://cloud.test:443" << program << true
                                        << QStringList{"https://cloud.test/cabinet/", "https://cloud.test:443"};
    QTest::newRow("escaped fields") << "load|https://cloud.test/a%7Cb%25|" << program << true
                                    << QStringList{"https://cloud.test/a|b%", ""};
    QTest::newRow("a bare command") << "quit" << program << true << QStringList();
    QTest::newRow("a cookie") << "cookieadded|" + session << host << true << session.split('|');

    QTest::newRow("empty") << "" << program << false << QStringList();
    QTest::newRow("unknown command") << "open|file:///etc/shadow" << program << false << QStringList();
    QTest::newRow("another letter case") << "QUIT" << program << false << QStringList();
    QTest::newRow("the other side's command") << "urlchanged|https://cloud.test/" << program << false << QStringList();
    QTest::newRow("the program's command from the host") << "load|https://x/|Basic a" << host << false << QStringList();
    QTest::newRow("an argument missing") << "load|https://x/" << program << false << QStringList();
    QTest::newRow("an argument too many") << "quit|now" << program << false << QStringList();
    QTest::newRow("a broken escape") << "urlchanged|a%2" << host << false << QStringList();
    QTest::newRow("an unknown escape") << "urlchanged|a%41" << host << false << QStringList();
    QTest::newRow("window 0") << "window|0" << host << false << QStringList();
    QTest::newRow("window negative") << "window|-1" << host << false << QStringList();
    QTest::newRow("window with a sign") << "window|+5" << host << false << QStringList();
    QTest::newRow("window beyond 32 bits") << "window|4294967296" << host << false << QStringList();
    QTest::newRow("window") << "window|4194307" << host << true << QStringList{"4194307"};
    QTest::newRow("progress 100") << "loadprogress|100" << host << true << QStringList{"100"};
    QTest::newRow("progress 101") << "loadprogress|101" << host << false << QStringList();
    QTest::newRow("progress, not a number") << "loadprogress|ten" << host << false << QStringList();
    QTest::newRow("finished 2") << "loadfinished|2" << host << false << QStringList();
    QTest::newRow("a warning") << "log|1|js|text" << host << true << QStringList{"1", "js", "text"};
    QTest::newRow("a fatal message") << "log|3|js|text" << host << false << QStringList();
    QTest::newRow("no category") << "log|0||text" << host << false << QStringList();
    QTest::newRow("a cookie's name not in Base64")
        << "cookieadded|cloud.test|*|dg==|/||" << host << false << QStringList();
    QTest::newRow("a cookie without a name") << "cookieadded|cloud.test||dg==|/||" << host << false << QStringList();
    QTest::newRow("a cookie without a domain") << "cookieadded||bg==|dg==|/||" << host << false << QStringList();
    QTest::newRow("a cookie's expiry not a number")
        << "cookieadded|cloud.test|bg==|dg==|/|soon|" << host << false << QStringList();
    QTest::newRow("a cookie's unknown flag")
        << "cookieadded|cloud.test|bg==|dg==|/||samesite" << host << false << QStringList();
    QTest::newRow("a cookie's field missing")
        << "cookieadded|cloud.test|bg==|dg==|/|" << host << false << QStringList();
}

void TestCabinetProtocol::decode()
{
    QFETCH(QString, text);
    QFETCH(Sender, sender);
    QFETCH(bool, valid);
    QFETCH(QStringList, args);
    const std::optional<cabinetpipe::Message> message = cabinetpipe::decode(text, sender);
    QCOMPARE(message.has_value(), valid);
    if (message)
        QCOMPARE(message->args, args);
}

void TestCabinetProtocol::fieldsTravelUnchanged_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("separators and escapes") << Command::Load << QStringList{"https://x/?a=%7C|b|%25", "Basic |%|"};
    QTest::newRow("empty fields") << Command::Refused << QStringList{"", ""};
    QTest::newRow("Cyrillic") << Command::Log << QStringList{"0", "js", "Проверка | связи %"};
    QTest::newRow("many origins") << Command::Start
                                  << QStringList{"https://cloud.test/cabinet/", "https://a.test:443",
                                                 "https://b.test:8443"};
}

void TestCabinetProtocol::fieldsTravelUnchanged()
{
    QFETCH(Command, command);
    QFETCH(QStringList, args);
    const Sender sender = command == Command::Load || command == Command::Start ? Sender::Program : Sender::Host;
    const std::optional<cabinetpipe::Message> message =
        cabinetpipe::decode(frameText(cabinetpipe::encode(command, args)), sender);
    QVERIFY(message);
    QCOMPARE(message->command, command);
    QCOMPARE(message->args, args);
}

void TestCabinetProtocol::cookiesTravelUnchanged_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("session");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("host-only, persistent") << "cloud.test" << false << QByteArray("s1");
    QTest::newRow("domain cookie") << ".cloud.test" << false << QByteArray("s2");
    QTest::newRow("a session cookie") << "cloud.test" << true << QByteArray("s3");
    QTest::newRow("a value with separators") << "cloud.test" << false << QByteArray("a;b |c=%\"\n\0", 11);
}

void TestCabinetProtocol::cookiesTravelUnchanged()
{
    QFETCH(QString, domain);
    QFETCH(bool, session);
    QFETCH(QByteArray, value);
    QNetworkCookie sent("session", value);
    sent.setDomain(domain);
    sent.setPath(QStringLiteral("/cabinet/"));
    sent.setSecure(true);
    sent.setHttpOnly(true);
    if (!session)
        sent.setExpirationDate(QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC));
    const std::optional<cabinetpipe::Message> message = cabinetpipe::decode(
        frameText(cabinetpipe::encode(Command::CookieAdded, cabinetpipe::cookieFields(sent))), Sender::Host);
    QVERIFY(message);
    const std::optional<QNetworkCookie> got = cabinetpipe::cookieFromFields(message->args);
    QVERIFY(got);
    QCOMPARE(got->name(), sent.name());
    QCOMPARE(got->value(), sent.value());
    QCOMPARE(got->domain(), domain); // a host-only cookie stays one
    QCOMPARE(got->path(), sent.path());
    QCOMPARE(got->isSecure(), true);
    QCOMPARE(got->isHttpOnly(), true);
    QCOMPARE(got->isSessionCookie(), session);
    QCOMPARE(got->expirationDate(), sent.expirationDate());
}

void TestCabinetProtocol::jarKeepsOneCookiePerNameDomainAndPath()
{
    CabinetCookies jar;
    QVERIFY(jar.add(cookie("session", QStringLiteral("cloud.test"))));
    QNetworkCookie newer = cookie("session", QStringLiteral("cloud.test"));
    newer.setValue("newer");
    QVERIFY(jar.add(newer));
    QCOMPARE(jar.cookies().size(), 1);
    QCOMPARE(jar.cookies()[0].value(), QByteArray("newer"));

    // Another domain (a domain cookie beside a host-only one), another path, another name: cookies of their own.
    QVERIFY(jar.add(cookie("session", QStringLiteral(".cloud.test"))));
    QVERIFY(jar.add(cookie("session", QStringLiteral("cloud.test"), QStringLiteral("/cabinet/"))));
    QVERIFY(jar.add(cookie("lang", QStringLiteral("cloud.test"))));
    QCOMPARE(jar.cookies().size(), 4);

    // A removal names the cookie, whatever its value.
    jar.remove(cookie("session", QStringLiteral(".cloud.test")));
    QCOMPARE(jar.cookies().size(), 3);
    QVERIFY(std::none_of(jar.cookies().cbegin(), jar.cookies().cend(),
                         [](const QNetworkCookie &c) { return c.domain() == QLatin1String(".cloud.test"); }));
    jar.remove(cookie("unknown", QStringLiteral("cloud.test")));
    QCOMPARE(jar.cookies().size(), 3);
    jar.clear();
    QVERIFY(jar.cookies().isEmpty());
}

void TestCabinetProtocol::jarIsBounded()
{
    CabinetCookies jar;
    for (int i = 0; i < CabinetCookies::maxCookies; ++i)
        QVERIFY(jar.add(cookie("c" + QByteArray::number(i), QStringLiteral("cloud.test"))));
    QVERIFY(!jar.add(cookie("one more", QStringLiteral("cloud.test"))));
    // A cookie it holds is still replaced.
    QVERIFY(jar.add(cookie("c7", QStringLiteral("cloud.test"))));
    QCOMPARE(jar.cookies().size(), CabinetCookies::maxCookies);
}

QTEST_GUILESS_MAIN(TestCabinetProtocol)
#include "tst_cabinetprotocol.moc"
