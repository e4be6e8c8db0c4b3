/*
 * Drives the update page through the slots its service client calls and the clicks a user makes,
 * then checks its state, signals, texts and log lines. init() builds a fresh page and turns its
 * signals into short strings in signalsSeen, while a message handler installed once gathers the
 * page's log lines. reach() brings the page into a starting state and then empties signalsSeen, so
 * a test compares just what its own step caused. In the table-driven tests a _data function
 * supplies the rows and the function of the same name runs once for each.
 */
#include "checkerversion.h"

#include <QLabel>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

namespace {
// A message handler is a plain function and cannot carry an object, so the test's list is reached
// through this pointer. While it is null, recordLog() only forwards.
QStringList *pageLog = nullptr;
QtMessageHandler previousHandler = nullptr;

// Keeps messages of exactly this category and passes every message on, so the normal test output
// stays complete. The category may be null and is therefore tested before it is compared.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (pageLog && context.category && QByteArray(context.category) == "CHECKERVERSION")
        pageLog->append(message);
    previousHandler(type, context, message);
}

using C = CheckerVersion;

// The label's picture (a null pixmap when it shows none).
QPixmap picture(const QLabel *label)
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    return label->pixmap(Qt::ReturnByValue);
#else
    // This overload returns a pointer that is null when the label has no pixmap, hence the test
    // before the copy.
    return label->pixmap() ? *label->pixmap() : QPixmap();
#endif
}
} // namespace

// Lets a Condition travel through QVariant, which addColumn() and QFETCH rely on. The macro has to
// stand at global scope, so it follows the closed namespace.
Q_DECLARE_METATYPE(CheckerVersion::Condition)

// The update page of the desktop program, driven as the control-channel client and the user drive it.
class TestCheckerVersion : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void versions_data();
    void versions();
    void button_data();
    void button();
    void serviceResults_data();
    void serviceResults();
    void views_data();
    void views();
    void progressOnlyWhileDownloading();
    void closeAndRemind();
    void downloadFailureSaysSoAndOffersAgain();
    void versionCheckEnds_data();
    void versionCheckEnds();

private:
    // Searches the page's whole widget tree by object name and type. The result is null when
    // nothing matches and callers use it unchecked, so the names in the tests must stay in step
    // with those the page sets.
    template <typename T>
    T *child(const char *name) const
    {
        return page->findChild<T *>(QLatin1String(name));
    }
    QString text(const char *name) const { return child<QLabel>(name)->text(); }
    // Puts the page into a state through what the service sends and the user clicks.
    void reach(C::Condition condition);
    // Signals in the order they were emitted since the last clear; versions() also appends the log
    // lines before comparing.
    QStringList signalsSeen;

    // Lives for one test function or one data row: init() creates it without a parent and
    // cleanup() deletes it.
    CheckerVersion *page = nullptr;
    QStringList logLines;
};

void TestCheckerVersion::initTestCase()
{
    pageLog = &logLines;
    previousHandler = qInstallMessageHandler(recordLog);
}

// QtTest calls this before each test function and before each row of a table, so no state passes
// from row to row. The log is emptied after the page is built, which drops whatever its
// construction logged.
void TestCheckerVersion::init()
{
    page = new CheckerVersion(nullptr, QStringLiteral("Агент"), QStringLiteral("0.1.0"));
    logLines.clear();
    signalsSeen.clear();
    connect(page, &C::signalNewVersion, this,
            [this](bool available) { signalsSeen << (available ? "new:1" : "new:0"); });
    connect(page, &C::signalUpdate, this, [this] { signalsSeen << "update"; });
    connect(page, &C::signalCancelDownload, this, [this] { signalsSeen << "cancel"; });
    connect(page, &C::signalCompleteUpdate, this, [this] { signalsSeen << "complete"; });
    connect(page, &C::signalClose, this, [this] { signalsSeen << "close"; });
    connect(page, &C::signalRemindLater, this, [this] { signalsSeen << "remind"; });
}

void TestCheckerVersion::cleanup()
{
    delete page;
    page = nullptr;
}

void TestCheckerVersion::reach(C::Condition condition)
{
    // A fresh page is already idle, and init() has just emptied signalsSeen.
    if (condition == C::Idle)
        return;
    // The other states all start from an offer. The first field has to equal the version given to
    // the constructor in init(), or the page rejects the message.
    page->slotVersions(QStringLiteral("0.1.0|0.2.0|1|"));
    // NewVersion needs no further step. UpdateFinished is reached straight from the offer, without
    // passing through Downloading. The slot is invoked by name through the meta-object, which
    // works whatever its access level.
    if (condition == C::Downloading)
        child<QPushButton>("pb_update")->click();
    else if (condition == C::UpdateFinished)
        QVERIFY(QMetaObject::invokeMethod(page, "slotDownloadedSuccess"));
    QCOMPARE(page->getStatus(), int(condition));
    // Drops what the way here recorded, such as "new:1" and "update" for Downloading.
    signalsSeen.clear();
}

void TestCheckerVersion::versions_data()
{
    QTest::addColumn<C::Condition>("from");
    QTest::addColumn<QString>("text");
    QTest::addColumn<C::Condition>("to");
    QTest::addColumn<QStringList>("seen"); // signals, then log lines as "log:"
    // Each field ends with a bar, so "0.1.0|0.2.0|1|" has three fields: installed version, offered
    // version and a flag.
    QTest::newRow("newer offered") << C::Idle << "0.1.0|0.2.0|1|" << C::NewVersion << QStringList{"new:1"};
    QTest::newRow("same version") << C::Idle << "0.1.0|0.1.0|0|" << C::Idle << QStringList{"new:0"};
    // The flag decides, not a comparison of the two versions: "yes" counts as no update although
    // 0.2.0 is newer than 0.1.0.
    QTest::newRow("flag not a number") << C::Idle << "0.1.0|0.2.0|yes|" << C::Idle << QStringList{"new:0"};
    // An offer takes the page out of a running download, and no "cancel" is emitted on the way.
    QTest::newRow("newer during a download")
        << C::Downloading << "0.1.0|0.3.0|1|" << C::NewVersion << QStringList{"new:1"};
    QTest::newRow("newer once downloaded")
        << C::UpdateFinished << "0.1.0|0.3.0|1|" << C::NewVersion << QStringList{"new:1"};
    // A message without an update is still signalled but leaves the download state as it is.
    QTest::newRow("same version during a download")
        << C::Downloading << "0.1.0|0.1.0|0|" << C::Downloading << QStringList{"new:0"};
    // With a wrong number of fields the page logs, emits nothing and keeps its state.
    QTest::newRow("two fields") << C::Idle << "0.1.0|0.2.0|" << C::Idle << QStringList{"log:BAD MESSAGE"};
    QTest::newRow("four fields") << C::NewVersion << "0.1.0|0.2.0|1|x|" << C::NewVersion
                                 << QStringList{"log:BAD MESSAGE"};
    QTest::newRow("another installed version")
        << C::Idle << "0.0.9|0.2.0|1|" << C::Idle << QStringList{"log:BAD CURRENT VERSION"};
}

void TestCheckerVersion::versions()
{
    QFETCH(C::Condition, from);
    QFETCH(QString, text);
    QFETCH(C::Condition, to);
    QFETCH(QStringList, seen);
    reach(from);
    page->slotVersions(text);
    QCOMPARE(page->getStatus(), int(to));
    // Log lines go behind the signals whatever the real order was, so expected lists must name
    // signals first. qAsConst keeps the loop from detaching the list.
    for (const QString &line : qAsConst(logLines))
        signalsSeen << "log:" + line;
    QCOMPARE(signalsSeen, seen);
}

// One button serves all states. The first three row names are the captions it carries in them,
// which views() checks; in the idle state a click does nothing.
void TestCheckerVersion::button_data()
{
    QTest::addColumn<C::Condition>("from");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<C::Condition>("to");
    QTest::newRow("Обновить") << C::NewVersion << QStringList{"update"} << C::Downloading;
    QTest::newRow("Остановить") << C::Downloading << QStringList{"cancel"} << C::NewVersion;
    // Completing leaves the state unchanged, so the button can be pressed again.
    QTest::newRow("Завершить установку") << C::UpdateFinished << QStringList{"complete"} << C::UpdateFinished;
    QTest::newRow("idle") << C::Idle << QStringList() << C::Idle;
}

void TestCheckerVersion::button()
{
    QFETCH(C::Condition, from);
    QFETCH(QStringList, seen);
    QFETCH(C::Condition, to);
    reach(from);
    child<QPushButton>("pb_update")->click();
    QCOMPARE(signalsSeen, seen);
    QCOMPARE(page->getStatus(), int(to));
    // Completing twice asks twice.
    if (from == C::UpdateFinished) {
        child<QPushButton>("pb_update")->click();
        // The extra parentheses keep the macro from splitting the braced list at its comma.
        QCOMPARE(signalsSeen, (QStringList{"complete", "complete"}));
    }
}

void TestCheckerVersion::serviceResults_data()
{
    QTest::addColumn<C::Condition>("from");
    QTest::addColumn<QString>("result");
    QTest::addColumn<C::Condition>("to");
    QTest::newRow("success while downloading") << C::Downloading << "slotDownloadedSuccess" << C::UpdateFinished;
    QTest::newRow("failure while downloading: offered again")
        << C::Downloading << "slotDownloadedWrong" << C::NewVersion;
    // Neither result slot looks at the current state: success leads to UpdateFinished even from
    // Idle, and failure leads to NewVersion even after a finished update.
    QTest::newRow("success in any state") << C::Idle << "slotDownloadedSuccess" << C::UpdateFinished;
    QTest::newRow("failure in any state") << C::UpdateFinished << "slotDownloadedWrong" << C::NewVersion;
}

void TestCheckerVersion::serviceResults()
{
    QFETCH(C::Condition, from);
    QFETCH(QString, result);
    QFETCH(C::Condition, to);
    reach(from);
    // invokeMethod() returns false when no slot has this name, so a renamed slot fails here and
    // not in the state comparison.
    QVERIFY(QMetaObject::invokeMethod(page, result.toLatin1().constData()));
    QCOMPARE(page->getStatus(), int(to));
}

void TestCheckerVersion::views_data()
{
    QTest::addColumn<C::Condition>("condition");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("current"); // empty: hidden
    QTest::addColumn<int>("bar");         // -1: hidden
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("remind"); // empty: hidden
    QTest::addColumn<QString>("gear");   // "movie" or the still image
    // 0.2.0 comes from the message reach() sends, 0.1.0 from the constructor call in init().
    QTest::newRow("new version") << C::NewVersion << "Доступно обновление"
                                 << "Версия 0.2.0"
                                 << "Текущая версия 0.1.0" << -1 << "Обновить"
                                 << "Напомнить позже"
                                 << ":/checkerversion/gear_refresh.png";
    // No progress has arrived yet, so bar and text start at 0; the version label doubles as the
    // progress text.
    QTest::newRow("downloading") << C::Downloading << "Идёт обновление..."
                                 << "Скачано 0%" << QString() << 0 << "Остановить" << QString() << "movie";
    // The bar stands at 100 although no progress message was sent, so the value comes from the
    // state and not from the last report.
    QTest::newRow("update finished") << C::UpdateFinished << "Установлена актуальная версия"
                                     << "Версия 0.2.0" << QString() << 100 << "Завершить установку" << QString()
                                     << ":/checkerversion/gear_tick.png";
}

void TestCheckerVersion::views()
{
    QFETCH(C::Condition, condition);
    QFETCH(QString, headline);
    QFETCH(QString, version);
    QFETCH(QString, current);
    QFETCH(int, bar);
    QFETCH(QString, button);
    QFETCH(QString, remind);
    QFETCH(QString, gear);
    reach(condition);
    page->slotShow();
    QCOMPARE(text("l_alert"), headline);
    QCOMPARE(text("l_version"), version);
    // isHidden() tells whether the widget itself was hidden, independent of whether its window is
    // on the screen; isVisible() would also depend on the parents.
    QCOMPARE(child<QLabel>("l_version_current")->isHidden(), current.isEmpty());
    if (!current.isEmpty())
        QCOMPARE(text("l_version_current"), current);
    auto *progress = child<QProgressBar>("pbar_load");
    QCOMPARE(progress->isHidden(), bar < 0);
    if (bar >= 0)
        QCOMPARE(progress->value(), bar);
    QCOMPARE(child<QPushButton>("pb_update")->text(), button);
    QVERIFY(!child<QPushButton>("pb_update")->isHidden());
    QCOMPARE(child<QPushButton>("pb_remind")->isHidden(), remind.isEmpty());
    if (!remind.isEmpty())
        QCOMPARE(child<QPushButton>("pb_remind")->text(), remind);
    auto *image = child<QLabel>("l_img_gear");
    if (gear == QLatin1String("movie")) {
        QVERIFY(image->movie());
        QCOMPARE(image->movie()->state(), QMovie::Running);
        QVERIFY(image->movie()->isValid()); // the animation comes from the compiled-in resources
    } else {
        // Two null images compare equal, so without this check a missing resource would pass the
        // comparison below. QPixmap has no equality operator, hence the conversion to images.
        QVERIFY(!picture(image).isNull());
        QCOMPARE(picture(image).toImage(), QPixmap(gear).toImage());
    }
}

void TestCheckerVersion::progressOnlyWhileDownloading()
{
    reach(C::Downloading);
    // Progress arrives as text. The type named in Q_ARG has to match the slot's parameter type for
    // the call to be found.
    QVERIFY(QMetaObject::invokeMethod(page, "slotDownloadProgress", Q_ARG(QString, QStringLiteral("57"))));
    QCOMPARE(child<QProgressBar>("pbar_load")->value(), 57);
    QCOMPARE(text("l_version"), QStringLiteral("Скачано 57%"));

    child<QPushButton>("pb_update")->click(); // stopped: back to the offer
    // A report that was still under way when the user stopped must change neither the label nor
    // the state, nor bring the bar back.
    QVERIFY(QMetaObject::invokeMethod(page, "slotDownloadProgress", Q_ARG(QString, QStringLiteral("80"))));
    QCOMPARE(text("l_version"), QStringLiteral("Версия 0.2.0"));
    QVERIFY(child<QProgressBar>("pbar_load")->isHidden());
    QCOMPARE(page->getStatus(), int(C::NewVersion));
}

void TestCheckerVersion::closeAndRemind()
{
    reach(C::NewVersion);
    child<QToolButton>("tb_close")->click();
    child<QPushButton>("pb_remind")->click();
    QCOMPARE(signalsSeen, (QStringList{"close", "remind"}));
    // Both buttons only announce the click; the offer stays in place.
    QCOMPARE(page->getStatus(), int(C::NewVersion));
}

void TestCheckerVersion::downloadFailureSaysSoAndOffersAgain()
{
    reach(C::Downloading);
    QVERIFY(QMetaObject::invokeMethod(page, "slotDownloadedWrong"));
    // The state is the same NewVersion as for a plain offer, but the headline differs, so
    // getStatus() alone would not show this.
    QCOMPARE(text("l_alert"), QStringLiteral("Обновление не скачано"));
    QCOMPARE(child<QPushButton>("pb_update")->text(), QStringLiteral("Обновить"));
    QVERIFY(!child<QPushButton>("pb_remind")->isHidden());
    // Tried again: the page shows the download, and a stop then shows the plain offer.
    signalsSeen.clear();
    child<QPushButton>("pb_update")->click();
    QCOMPARE(signalsSeen, QStringList{"update"});
    QCOMPARE(text("l_alert"), QStringLiteral("Идёт обновление..."));
    child<QPushButton>("pb_update")->click();
    // The failure headline must not outlive the new attempt.
    QCOMPARE(text("l_alert"), QStringLiteral("Доступно обновление"));
}

void TestCheckerVersion::versionCheckEnds_data()
{
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("answer"); // empty: none
    // The count expected right after an answer as well as at the end, so one failed check is never
    // reported twice.
    QTest::addColumn<int>("failures");
    QTest::newRow("no answer") << true << QString() << 1;
    QTest::newRow("an answer") << true << "0.1.0|0.1.0|0|" << 0;
    QTest::newRow("a bad answer ends it at once") << true << "0.1.0|0.2.0|" << 1;
    QTest::newRow("an answer for another version") << true << "0.0.9|0.2.0|1|" << 1;
    // Only a check that was asked for can fail; the same malformed text scores 1 in the row where
    // it answers a request.
    QTest::newRow("the service's own hourly message, unasked") << false << "0.1.0|0.2.0|" << 0;
}

void TestCheckerVersion::versionCheckEnds()
{
    QFETCH(bool, asked);
    QFETCH(QString, answer);
    QFETCH(int, failures);
    // Shortened from the page's own setting so that the test need not wait long; the wait at the
    // end is twice this.
    page->setVersionCheckTimeout(200);
    QSignalSpy failed(page, &C::signalVersionCheckFailed);
    // Emitting the page's own signal starts the wait for an answer. Nothing replies here except
    // the slotVersions() call below.
    if (asked)
        emit page->signalGetVersion();
    if (!answer.isEmpty()) {
        // The count is compared before the event loop runs again, so a failure seen here comes
        // from the answer itself and not from the timer.
        page->slotVersions(answer);
        QCOMPARE(failed.count(), failures);
    }
    // Spins the event loop until the count fits. With 0 expected it passes at once, which is why
    // the fixed wait below is needed to catch a late timer.
    QTRY_COMPARE(failed.count(), failures);
    QTest::qWait(400); // the timer, if it were still running, would have fired by now
    QCOMPARE(failed.count(), failures);
}

// Supplies main() with a QApplication, which widgets need. The class is declared in a source file,
// so its moc output has to be included after it.
QTEST_MAIN(TestCheckerVersion)
#include "tst_checkerversion.moc"
