#include "checkerversion.h"

#include <QProcess>
#include <QtTest>

class TestCheckerVersion : public QObject
{
    Q_OBJECT

private slots:
    void unpacking_data();
    void unpacking();
    void comparison_data();
    void comparison();
    void progress_data();
    void progress();
    void packageKinds_data();
    void packageKinds();
    void scriptLines();
    void packagePathReachesTheToolAsOneArgument_data();
    void packagePathReachesTheToolAsOneArgument();
};

void TestCheckerVersion::unpacking_data()
{
    QTest::addColumn<qint64>("packed");
    QTest::addColumn<QString>("version");
    QTest::newRow("0.1.0") << qint64(10000) << "0.1.0";
    QTest::newRow("0.2.0") << qint64(20000) << "0.2.0";
    QTest::newRow("zero") << qint64(0) << "0.0.0";
    QTest::newRow("1.2.3") << qint64(100020003) << "1.2.3";
    QTest::newRow("minor 256 keeps its low 8 bits") << qint64(2560000) << "0.0.0";
    QTest::newRow("minor 101") << qint64(1010000) << "0.101.0";
    QTest::newRow("negative, divided as unsigned") << qint64(-1) << "97.187.79";
}

void TestCheckerVersion::unpacking()
{
    QFETCH(qint64, packed);
    QFETCH(QString, version);
    QCOMPARE(update::unpackVersion(packed), version);
}

void TestCheckerVersion::comparison_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<int>("result");
    QTest::newRow("same") << "0.1.0"
                          << "0.1.0" << 1;
    QTest::newRow("newer offered") << "0.1.0"
                                   << "0.2.0" << 2;
    QTest::newRow("installed newer") << "0.1.0"
                                     << "0.0.0" << 0;
    QTest::newRow("numeric, not text") << "0.10.0"
                                       << "0.9.5" << 0;
    QTest::newRow("numeric upward") << "0.9.5"
                                    << "0.10.0" << 2;
    QTest::newRow("part counts differ") << "1.2"
                                        << "1.2.0" << 0;
    QTest::newRow("empty parts dropped") << "1..2.3"
                                         << "1.2.3" << 1;
    QTest::newRow("four parts") << "1.2.3.4"
                                << "1.2.3.4" << 0;
    QTest::newRow("part not a number counts as 0") << "0.x.1"
                                                   << "0.0.1" << 1;
    QTest::newRow("empty") << ""
                           << "0.1.0" << 0;
}

void TestCheckerVersion::comparison()
{
    QFETCH(QString, installed);
    QFETCH(QString, offered);
    QFETCH(int, result);
    QCOMPARE(int(update::compareVersions(installed, offered)), result);
}

void TestCheckerVersion::progress_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("half of 10 MiB") << qint64(5242880) << qint64(10485760) << "50";
    QTest::newRow("unknown size: whole MiB") << qint64(3145728) << qint64(-1) << "3";
    QTest::newRow("total 0") << qint64(0) << qint64(0) << "0";
    QTest::newRow("small file ends at 100") << qint64(199) << qint64(199) << "100";
    QTest::newRow("tiny total") << qint64(1) << qint64(3) << "33";
    QTest::newRow("one byte") << qint64(1) << qint64(1) << "100";
    QTest::newRow("start") << qint64(0) << qint64(99) << "0";
    QTest::newRow("more than announced") << qint64(300) << qint64(200) << "100";
    QTest::newRow("large file, no overflow")
        << qint64(4) * 1024 * 1024 * 1024 * 1024 << qint64(8) * 1024 * 1024 * 1024 * 1024 << "50";
}

void TestCheckerVersion::progress()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(update::progressText(received, total), text);
}

void TestCheckerVersion::packageKinds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tool");
    QTest::newRow("deb") << "dnsagent_0.2.0_amd64.deb"
                         << "dpkg";
    QTest::newRow("rpm") << "dnsagent-0.2.0.x86_64.rpm"
                         << "rpm";
    QTest::newRow("upper case") << "dnsagent.DEB"
                                << "";
    QTest::newRow("tarball") << "dnsagent.tar.gz"
                             << "";
    QTest::newRow("deb in the middle") << "dnsagent.deb.sh"
                                       << "";
}

void TestCheckerVersion::packageKinds()
{
    QFETCH(QString, name);
    QFETCH(QString, tool);
    QCOMPARE(update::packageTool(name), tool);
}

void TestCheckerVersion::scriptLines()
{
    QCOMPARE(update::installScript("dnsagent", "dpkg", "/tmp/p.deb"),
             QStringLiteral("#!/bin/bash\n\n"
                            "mv -f  /opt/dnsagentgui/bin/settings.conf /tmp/\n\n"
                            "dpkg -i '/tmp/p.deb'\n\n"
                            "mv -f /tmp/settings.conf /opt/dnsagentgui/bin/\n\n"
                            "exit 0"));
}

void TestCheckerVersion::packagePathReachesTheToolAsOneArgument_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("blanks") << "my package  1.deb";
    QTest::newRow("single quotes") << "it's 'quoted'.deb";
    QTest::newRow("metacharacters") << "a;b|c&d$(touch /tmp/pwned)`id`>e<f*?[x]~\\\"g.deb";
    QTest::newRow("line feed") << "line\nfeed.deb";
}

void TestCheckerVersion::packagePathReachesTheToolAsOneArgument()
{
    QFETCH(QString, name);
    // The script's tool line, with a tool that prints its arguments one per NUL-terminated record.
    const QString line = update::installScript("x", "printf '%s\\0' -i", "/tmp/" + name).split("\n\n").at(2);
    QProcess bash;
    bash.start("/bin/bash", {"-c", line});
    QVERIFY(bash.waitForFinished());
    const QList<QByteArray> args = bash.readAllStandardOutput().split('\0');
    QCOMPARE(args.size(), 4); // "-i", "-i", the path, and the empty rest after the last NUL
    QCOMPARE(QString::fromUtf8(args.at(2)), "/tmp/" + name);
    QVERIFY(!QFile::exists("/tmp/pwned"));
}

QTEST_GUILESS_MAIN(TestCheckerVersion)
#include "tst_checkerversion.moc"
