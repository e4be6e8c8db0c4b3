/*
 * Checks that replacing a file swaps in the new content whole, with the right owner and mode, or
 * else leaves the old file as it was. init() gives each test a fresh temporary directory, where
 * path() names the file under test. The tests prepare an old file there, run the replacement, then
 * look at the content, the file's status and the directory listing, so a temporary file left
 * behind shows up as an extra entry.
 */
#include "atomicfile.h"
#include "sandboxguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

void writeAll(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

struct stat statOf(const QString &path)
{
    // lstat does not follow links, so a link still in place fails the S_ISREG check. If the call
    // fails, the zeroed mode fails it too.
    struct stat st = {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}
} // namespace

class TestAtomicFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void ownerAndMode_data();
    void ownerAndMode();
    void uncommittedCandidateLeavesNothing();
    void failedWriteKeepsTheOldFile();

private:
    QString path() const { return dir->filePath(QStringLiteral("target")); }
    QStringList entries() const
    {
        return QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QScopedPointer<QTemporaryDir> dir;
};

void TestAtomicFile::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestAtomicFile::ownerAndMode_data()
{
    QTest::addColumn<QString>("before"); // "none", "file" (nobody's, 0640) or "link" (to such a file)
    QTest::addColumn<bool>("likeOld");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<uint>("mode");

    const uint root = geteuid();
    QTest::newRow("new file, fixed mode") << "none" << false << root << 0644u;
    QTest::newRow("fixed mode over another's file") << "file" << false << root << 0644u;
    QTest::newRow("like the old file") << "file" << true << 65534u << 0640u;
    QTest::newRow("like the file a link leads to") << "link" << true << 65534u << 0640u;
    // With no old file there is nothing to copy, so the expected owner is the running user and the
    // mode is the 0644 passed in.
    QTest::newRow("like no file: the fixed mode") << "none" << true << root << 0644u;
}

void TestAtomicFile::ownerAndMode()
{
    QFETCH(QString, before);
    QFETCH(bool, likeOld);
    QFETCH(uint, uid);
    QFETCH(uint, mode);
    if (before != "none" && geteuid() != 0)
        QSKIP("giving a file away needs root");
    const QString other = dir->filePath(QStringLiteral("elsewhere"));
    if (before != "none") {
        const QString old = before == "link" ? other : path();
        writeAll(old, "old\n");
        QCOMPARE(::chown(QFile::encodeName(old).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(old).constData(), 0640), 0);
        if (before == "link")
            QVERIFY(QFile::link(other, path()));
    }

    QString error;
    QVERIFY2(atomicfile::replace(path(), "new\n", {0644, likeOld}, &error), qPrintable(error));
    QCOMPARE(readAll(path()), QByteArray("new\n"));
    const struct stat st = statOf(path());
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(uint(st.st_uid), uid);
    QCOMPARE(uint(st.st_mode & 07777), mode);
    // The link itself gives way to a regular file; the file it led to keeps its content.
    if (before == "link")
        QCOMPARE(readAll(other), QByteArray("old\n"));
    QCOMPARE(entries().size(), before == "link" ? 2 : 1); // no new file left beside it
}

void TestAtomicFile::uncommittedCandidateLeavesNothing()
{
    writeAll(path(), "old\n");
    {
        atomicfile::Candidate candidate;
        QVERIFY(candidate.prepare(path(), "new\n"));
        QCOMPARE(readAll(candidate.fileName()), QByteArray("new\n"));
        // A rename works only within one file system, so the candidate has to lie in the target's
        // own directory.
        QCOMPARE(QFileInfo(candidate.fileName()).absolutePath(), dir->path());
    }
    // The candidate went out of scope without a commit, which must remove its file.
    QCOMPARE(readAll(path()), QByteArray("old\n"));
    QCOMPARE(entries(), QStringList{"target"});
}

void TestAtomicFile::failedWriteKeepsTheOldFile()
{
    REQUIRE_SANDBOX();
    // A full file system: the new file cannot be written whole.
    QVERIFY(QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "dnsagent-test", dir->path()}) == 0);
    // These 1005 bytes are written before dd uses up the space, so the old file is complete when
    // the replacement fails.
    const QByteArray old = "old " + QByteArray(1000, 'o') + "\n";
    writeAll(path(), old);
    QProcess::execute("dd", {"if=/dev/zero", "of=" + dir->filePath("filler"), "bs=4k", "status=none"});
    QString error;
    const bool written = atomicfile::replace(path(), QByteArray(8000, 'n'), {}, &error);
    // The results are collected before the unmount, which takes the files away, and checked after
    // it, since a failing check returns at once and would leave the mount behind.
    const QByteArray after = readAll(path());
    const QStringList left = entries();
    QProcess::execute("umount", {dir->path()});
    QVERIFY(!written);
    QVERIFY(!error.isEmpty());
    QCOMPARE(after, old);
    QCOMPARE(left, QStringList({"filler", "target"}));
}

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"
