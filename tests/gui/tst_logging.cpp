/*
 * Sends two messages through a live Logging object and compares the whole log file with one
 * pattern: a blank line, the start banner, then one stamped line per message with its level and
 * category. The file is read only after the object is gone. The log directory is emptied first,
 * because text from an earlier run would break the match.
 */
#include "logging.h"
#include "tray.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

// The desktop program's Logging: its banner, then the same lines as the service's, in its own file only.
class TestGuiLogging : public QObject
{
    Q_OBJECT

private slots:
    void bannerThenOneLinePerMessage();
};

void TestGuiLogging::bannerThenOneLinePerMessage()
{
    QDir(logline::directory()).removeRecursively();
    // Takes out the test framework's handler and keeps it, so that it can be put back once Logging
    // is done.
    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    {
        Logging logging;
        qCDebug(tray) << "CREATE";
        qWarning("plain");
    }
    qInstallMessageHandler(previous);

    QFile file(logline::directory() + QLatin1Char('/') + logline::fileName(QDate::currentDate()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const QString stamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| ");
    const QRegularExpression expected(QStringLiteral("^\\n----- START APP \\d\\d:\\d\\d:\\d\\d\\.\\d{3} -----\\n") +
                                      stamp + QStringLiteral("DBG \\| TRAY: CREATE\\n") + stamp +
                                      QStringLiteral("WRN \\| default: plain\\n$"));
    QVERIFY2(expected.match(text).hasMatch(), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestGuiLogging)
#include "tst_logging.moc"
