#include "watchedfile.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

class TestWatchedFile : public QObject
{
    Q_OBJECT

private slots:
    void ownWritesAreNoChangeOthersAre_data();
    void ownWritesAreNoChangeOthersAre();
};

void TestWatchedFile::ownWritesAreNoChangeOthersAre_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("replaced by rename") << "rename";
    QTest::newRow("edited in place") << "in place";
    QTest::newRow("removed") << "remove";
}

void TestWatchedFile::ownWritesAreNoChangeOthersAre()
{
    QFETCH(QString, how);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    WatchedFile file(path); // not there yet: watched from the first write on
    QSignalSpy changed(&file, &WatchedFile::changed);

    // Twice: the watch follows the path to each new file.
    for (int round = 0; round < 2; ++round) {
        QString error;
        QVERIFY2(file.write("mine\n", {}, &error), qPrintable(error));
        QString text;
        QVERIFY(file.read(&text));
        QCOMPARE(text, QStringLiteral("mine\n"));

        if (how == "rename") {
            QFile other(path + QStringLiteral(".new"));
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("theirs\n");
            other.close();
            QCOMPARE(std::rename(QFile::encodeName(other.fileName()).constData(), QFile::encodeName(path).constData()),
                     0);
        } else if (how == "in place") {
            QFile other(path);
            QVERIFY(other.open(QIODevice::Append));
            other.write("theirs\n");
        } else {
            QVERIFY(QFile::remove(path));
            QVERIFY(!file.read(&text));
        }
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 20000);
        changed.clear();
    }
    // The own writes came back as none: the last one is followed by silence.
    QString error;
    QVERIFY(file.write("mine\n", {}, &error));
    QTest::qWait(300);
    QCOMPARE(changed.count(), 0);
}

QTEST_GUILESS_MAIN(TestWatchedFile)
#include "tst_watchedfile.moc"
