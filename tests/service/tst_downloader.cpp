/*
 * Drives Downloader against a local HTTP server and checks the file on disk together with the
 * signals. get() either refuses an address at once by returning false, or returns true and later
 * reports success or failure through a signal. The file's name comes from the address and its
 * contents are compared with pattern(), so the server has to produce the same bytes. The server
 * process runs for the whole class, while each test, and each data row, gets an empty directory of
 * its own.
 */
#include "downloader.h"
#include "sandboxguard.h"
#include "standinprocess.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString server = QStringLiteral("http://files.test");

// Byte i is i modulo 256, so a missing, repeated or shifted chunk shows up. For 300 bytes the run
// 0 to 255 is followed by 0 to 43.
QByteArray pattern(int size)
{
    QByteArray out;
    for (int i = 0; i < size; ++i)
        out.append(char(i % 256));
    return out;
}
} // namespace

// Against the stand-in file server on files.test (127.0.0.5:80).
class TestDownloader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void completeTransferLandsInTheDirectory_data();
    void completeTransferLandsInTheDirectory();
    void failedTransferLeavesNothing_data();
    void failedTransferLeavesNothing();
    void unsafeAddressesAreRefused_data();
    void unsafeAddressesAreRefused();
    void cancelLeavesNoFileAndReportsNothing();
    void cancelWithNoTransferDoesNothing();
    void existingFileIsOverwrittenAndDeletedOnFailure();
    void symbolicLinkInTheTargetsPlaceIsNotFollowed();
    void secondGetAbortsTheRunningTransfer();
    void stalledTransferFails();

private:
    QString path(const QString &name) const { return dir->path() + QLatin1Char('/') + name; }

    StandinProcess files;
    // reset() in init() deletes the previous directory with its files, so no test sees another's
    // leftovers.
    QScopedPointer<QTemporaryDir> dir;
};

void TestDownloader::initTestCase()
{
    REQUIRE_SANDBOX();
    QVERIFY(files.start(QStringLiteral("fileserver.py")));
}

void TestDownloader::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestDownloader::completeTransferLandsInTheDirectory_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");

    QTest::newRow("plain") << "/files/package.deb?size=5000"
                           << "package.deb" << 5000;
    QTest::newRow("empty file") << "/files/empty.txt?size=0"
                                << "empty.txt" << 0;
    QTest::newRow("unknown size") << "/nolength/stream.bin?size=70000"
                                  << "stream.bin" << 70000;
    // The encoded ?size=300 belongs to the second address, not to this one. The file is still
    // named after the address first asked for.
    QTest::newRow("redirect keeps the first name") << "/redirect/first.crt?to=/files/second.crt%3Fsize%3D300"
                                                   << "first.crt" << 300;
    QTest::newRow("percent-encoded name is decoded") << "/files/block%20page.crt?size=10"
                                                     << "block page.crt" << 10;
    // 3000 bytes in pieces of 500 come as six chunks.
    QTest::newRow("slow, many chunks") << "/slow/slow.bin?size=3000&chunk=500&pause_ms=20"
                                       << "slow.bin" << 3000;
}

void TestDownloader::completeTransferLandsInTheDirectory()
{
    QFETCH(QString, address);
    QFETCH(QString, name);
    QFETCH(int, size);

    Downloader downloader;
    // The spies are connected before get(), so that no signal can be missed.
    QSignalSpy success(&downloader, &Downloader::signalFinishedSuccess);
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);
    QSignalSpy progress(&downloader, &Downloader::signalUpdateDownloadProgress);
    QVERIFY(downloader.get(QUrl(server + address), dir->path()));
    QCOMPARE(downloader.getTargetPath(), dir->path());
    QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 20000);
    QCOMPARE(failure.count(), 0);
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), pattern(size));
    // An empty file may bring no progress signal, and last() must not be called on an empty list.
    if (size > 0)
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(size));
}

void TestDownloader::failedTransferLeavesNothing_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");

    QTest::newRow("404") << "http://files.test/missing/gone.deb"
                         << "gone.deb";
    QTest::newRow("nothing listens") << "http://127.0.0.9:81/files/x.deb"
                                     << "x.deb";
    // The .invalid domain is reserved and never resolves.
    QTest::newRow("unknown host") << "http://nosuchhost.invalid/files/y.deb"
                                  << "y.deb";
    // A 300 answer offers choices rather than one target, and counts as a failure here.
    QTest::newRow("redirect not followed (300)") << "http://files.test/status/choices.deb?code=300"
                                                 << "choices.deb";
}

void TestDownloader::failedTransferLeavesNothing()
{
    QFETCH(QString, address);
    QFETCH(QString, name);

    Downloader downloader;
    QSignalSpy success(&downloader, &Downloader::signalFinishedSuccess);
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);
    // These addresses are well formed, so get() accepts them; the failure comes later as a signal.
    QVERIFY(downloader.get(QUrl(address), dir->path()));
    QTRY_COMPARE_WITH_TIMEOUT(failure.count(), 1, 20000);
    QCOMPARE(success.count(), 0);
    QVERIFY(!QFile::exists(path(name)));
}

void TestDownloader::unsafeAddressesAreRefused_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("empty address") << QString();
    QTest::newRow("ends in a slash") << "http://files.test/files/";
    // Once decoded, the last segment is ../../etc/passwd, which would lead out of the directory.
    QTest::newRow("encoded separator") << "http://files.test/files/..%2F..%2Fetc%2Fpasswd";
    QTest::newRow("encoded dot-dot") << "http://files.test/files/%2E%2E";
    QTest::newRow("NUL") << "http://files.test/files/a%00b";
    // The file name here is usable; the scheme is what has to be refused.
    QTest::newRow("local file") << "file:///etc/hostname";
    QTest::newRow("data") << "data:text/plain,secret";
}

void TestDownloader::unsafeAddressesAreRefused()
{
    QFETCH(QString, address);
    Downloader downloader;
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);
    QVERIFY(!downloader.get(QUrl(address), dir->path()));
    QCOMPARE(QDir(dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    // A refusal is reported by the return value alone, so the event loop runs for a moment to show
    // that no signal follows.
    QTest::qWait(50);
    QCOMPARE(failure.count(), 0);
}

void TestDownloader::cancelLeavesNoFileAndReportsNothing()
{
    Downloader downloader;
    QSignalSpy success(&downloader, &Downloader::signalFinishedSuccess);
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);

    // Before the first byte.
    QVERIFY(downloader.get(QUrl(server + "/files/early.bin?size=100"), dir->path()));
    // The event loop has not run since get(), so no reply data can have been handled yet.
    downloader.slotCancelDownload();
    QVERIFY(!QFile::exists(path("early.bin")));

    // In the middle.
    QSignalSpy progress(&downloader, &Downloader::signalUpdateDownloadProgress);
    QVERIFY(downloader.get(QUrl(server + "/slow/middle.bin?size=5000&chunk=100&pause_ms=50"), dir->path()));
    // Waits until some bytes have come in, so that the cancel hits a transfer under way.
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() > 0, 20000);
    downloader.slotCancelDownload();
    QVERIFY(!QFile::exists(path("middle.bin")));

    // After the end: the complete file stays.
    QVERIFY(downloader.get(QUrl(server + "/files/done.bin?size=100"), dir->path()));
    QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 20000);
    downloader.slotCancelDownload();
    QVERIFY(QFile::exists(path("done.bin")));

    // Catches signals that come late. The one success is that of done.bin; the two cancelled
    // transfers add nothing.
    QTest::qWait(100);
    QCOMPARE(success.count(), 1);
    QCOMPARE(failure.count(), 0);
}

void TestDownloader::cancelWithNoTransferDoesNothing()
{
    Downloader downloader;
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);
    downloader.slotCancelDownload();
    QCOMPARE(failure.count(), 0);
    QCOMPARE(downloader.getTargetPath(), QString());
}

void TestDownloader::existingFileIsOverwrittenAndDeletedOnFailure()
{
    Downloader downloader;
    QSignalSpy success(&downloader, &Downloader::signalFinishedSuccess);
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);
    QFile old(path("cert.crt"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Far longer than the 20 bytes that replace it, so old content left behind the new would show.
    old.write(QByteArray(10000, 'o'));
    old.close();

    QVERIFY(downloader.get(QUrl(server + "/files/cert.crt?size=20"), dir->path()));
    QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 20000);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), pattern(20));
    old.close();

    // The complete file from the transfer above goes as well: a failure leaves neither the old
    // version nor a partial one.
    QVERIFY(downloader.get(QUrl(server + "/missing/cert.crt"), dir->path()));
    QTRY_COMPARE_WITH_TIMEOUT(failure.count(), 1, 20000);
    QVERIFY(!QFile::exists(path("cert.crt")));
}

void TestDownloader::symbolicLinkInTheTargetsPlaceIsNotFollowed()
{
    // As in the certificate directory, where most names are links to files elsewhere.
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("system.crt"));
    QFile original(outside);
    QVERIFY(original.open(QIODevice::WriteOnly));
    original.write("system certificate");
    original.close();
    QVERIFY(QFile::link(outside, path("system.crt")));

    Downloader downloader;
    // Refused before any transfer starts; writing through the link would have overwritten the file
    // outside.
    QVERIFY(!downloader.get(QUrl(server + "/files/system.crt?size=20"), dir->path()));
    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(original.readAll(), QByteArray("system certificate"));
    QVERIFY(QFileInfo(path("system.crt")).isSymLink());
}

void TestDownloader::secondGetAbortsTheRunningTransfer()
{
    Downloader downloader;
    QSignalSpy success(&downloader, &Downloader::signalFinishedSuccess);
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);
    QSignalSpy progress(&downloader, &Downloader::signalUpdateDownloadProgress);
    // 5000 bytes in 100-byte chunks with 50 ms pauses take about 2.5 s, so the transfer is still
    // running when the next get() comes.
    QVERIFY(downloader.get(QUrl(server + "/slow/one.bin?size=5000&chunk=100&pause_ms=50"), dir->path()));
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() > 0, 20000);
    // The same name again: the new transfer must not be mixed with, or deleted by, the old one.
    QVERIFY(downloader.get(QUrl(server + "/files/one.bin?size=64"), dir->path()));
    QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 20000);
    // Time for the aborted transfer to report or delete something; it may do neither.
    QTest::qWait(200);
    QCOMPARE(success.count(), 1);
    QCOMPARE(failure.count(), 0);
    QFile file(path("one.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), pattern(64));
}

void TestDownloader::stalledTransferFails()
{
    Downloader downloader;
    // Half a second without data has to end the transfer; the 5 s wait below allows ten times
    // that.
    downloader.setInactivityTimeout(500);
    QSignalSpy failure(&downloader, &Downloader::signalFinishedFailure);
    QVERIFY(downloader.get(QUrl(server + "/stall/stuck.deb?size=4000"), dir->path()));
    QTRY_COMPARE_WITH_TIMEOUT(failure.count(), 1, 5000);
    QVERIFY(!QFile::exists(path("stuck.deb")));
}

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
