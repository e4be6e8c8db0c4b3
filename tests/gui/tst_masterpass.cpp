/*
 * Drives the PIN screen through its child widgets and plays the controller's part itself. Typing a
 * PIN and pressing Return should emit signalEnterMP or signalCreatedMP, depending on the mode, and
 * leave the screen busy until the test answers, for instance with wrongMP(). Two spies count those
 * signals for the life of a screen. The later tests follow the count of wrong PINs, the lock it
 * causes at the third, and how that lock ends.
 */
#include "lockout.h"
#include "master_pass.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

// The PIN screen on its own, the controller's answers given by the test.
class TestMasterPass : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lengthAndConfirmation_data();
    void lengthAndConfirmation();
    void modesPlaceTheirWidgetsAndBindOnce();
    void threeWrongPinsLockTheButton();
    void rightPinBetweenWrongOnesResetsTheCount();
    void lockOutSurvivesTheScreenShownAgain();

private:
    void create(int lockMs);
    void type(const QString &pin, const QString &confirmation = QString());
    void wrongPin();
    // Widgets are found by object name and class. Renaming one in the form makes findChild()
    // return null, which the callers use without a check.
    QLineEdit *field(const char *name) const { return screen->findChild<QLineEdit *>(name); }
    QPushButton *ok() const { return screen->findChild<QPushButton *>("pb_ok"); }
    QString status() const { return screen->findChild<QLabel *>("l_status")->text(); }
    // isVisible() is true only while the parents are shown too, so this says nothing useful about
    // a hidden screen.
    bool busy() const { return screen->findChild<QWidget *>("f_loadingShadow")->isVisible(); }

    std::unique_ptr<MasterPass> screen;
    std::unique_ptr<QSignalSpy> entered;
    std::unique_ptr<QSignalSpy> created;
};

void TestMasterPass::init()
{
    create(lockout::intervalMs);
}

// Tests that need a short lock call this again after init() has already made a screen. The old
// screen and spies are replaced, so the counts start from 0.
void TestMasterPass::create(int lockMs)
{
    screen = std::make_unique<MasterPass>(nullptr, QStringLiteral("Агент"), QStringLiteral("unused.conf"), lockMs);
    entered = std::make_unique<QSignalSpy>(screen.get(), &MasterPass::signalEnterMP);
    created = std::make_unique<QSignalSpy>(screen.get(), &MasterPass::signalCreatedMP);
    screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(screen.get()));
}

void TestMasterPass::cleanup()
{
    // The spies watch the screen's signals, so they go before it.
    entered.reset();
    created.reset();
    screen.reset();
}

// Types the PIN (and in create mode the confirmation) and presses Return in the PIN field.
void TestMasterPass::type(const QString &pin, const QString &confirmation)
{
    field("cle_masterPass")->setText(pin);
    field("cle_masterPassConfirm")->setText(confirmation);
    QTest::keyClick(field("cle_masterPass"), Qt::Key_Return);
}

// A PIN of a fit length entered, and the controller finding it wrong.
void TestMasterPass::wrongPin()
{
    // The spy keeps counting through the whole test, so the check is for one more than before.
    const int before = entered->count();
    // Four characters pass the length check; a shorter text would be refused on the spot and never
    // reach the controller.
    type(QStringLiteral("0000"));
    QCOMPARE(entered->count(), before + 1);
    QVERIFY(busy());
    screen->wrongMP();
    QVERIFY(!busy());
}

void TestMasterPass::lengthAndConfirmation_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("confirmation");
    // The message doubles as the verdict: an empty one sends the row down the accepted path of the
    // test.
    QTest::addColumn<QString>("message"); // empty: accepted
    const QString range = QStringLiteral("Пароль должен быть от 4 до 20 символов");
    const QString p3 = QStringLiteral("123"), p4 = QStringLiteral("1234"), p20(20, QLatin1Char('x')),
                  p21(21, QLatin1Char('x'));
    QTest::newRow("enter, 3") << false << p3 << QString() << range;
    QTest::newRow("enter, 4") << false << p4 << QString() << QString();
    QTest::newRow("enter, 20") << false << p20 << QString() << QString();
    QTest::newRow("enter, 21") << false << p21 << QString() << range;
    QTest::newRow("enter, empty") << false << QString() << QString() << range;
    QTest::newRow("enter, 4 Cyrillic letters") << false << QStringLiteral("Ёжик") << QString() << QString();
    QTest::newRow("create, 3") << true << p3 << p3 << QStringLiteral("Пароль должен быть не меньше 4 символов");
    QTest::newRow("create, 4") << true << p4 << p4 << QString();
    QTest::newRow("create, 20") << true << p20 << p20 << QString();
    QTest::newRow("create, 21") << true << p21 << p21 << QStringLiteral("Пароль должен быть не больше 20 символов");
    QTest::newRow("create, confirmation differs") << true << p4 << "1235" << QStringLiteral("Пароли не совпадают");
    // An empty confirmation is treated as a mismatch, with no message of its own.
    QTest::newRow("create, confirmation empty") << true << p4 << QString() << QStringLiteral("Пароли не совпадают");
    QTest::newRow("create, too short comes before the mismatch")
        << true << p3 << QString() << QStringLiteral("Пароль должен быть не меньше 4 символов");
}

void TestMasterPass::lengthAndConfirmation()
{
    QFETCH(bool, create);
    QFETCH(QString, pin);
    QFETCH(QString, confirmation);
    QFETCH(QString, message);
    if (create)
        screen->showCreate();
    else
        screen->showEnter();
    type(pin, confirmation);

    QSignalSpy *spy = create ? created.get() : entered.get();
    // The signal of the other mode must stay silent whether the PIN is accepted or not.
    QCOMPARE((create ? entered : created)->count(), 0);
    if (message.isEmpty()) {
        QCOMPARE(spy->count(), 1);
        QCOMPARE(spy->at(0).at(0).toString(), pin);
        QVERIFY(busy());
        // Input is blocked while the controller's answer is awaited, so the same PIN cannot be
        // sent twice.
        QVERIFY(!ok()->isEnabled() && !field("cle_masterPass")->isEnabled());
        return;
    }
    QCOMPARE(spy->count(), 0);
    QCOMPARE(status(), message);
    QVERIFY(!busy());
    QVERIFY(ok()->isEnabled() && field("cle_masterPass")->isEnabled());
    QCOMPARE(field("cle_masterPass")->text(), pin); // the messages leave the fields as they are
    QCOMPARE(field("cle_masterPassConfirm")->text(), confirmation);
}

void TestMasterPass::modesPlaceTheirWidgetsAndBindOnce()
{
    // Modes are switched several times on purpose: if each switch added another connection, one
    // key press would emit the signal more than once.
    screen->showCreate();
    screen->showEnter();
    screen->showCreate();
    QCOMPARE(ok()->text(), QStringLiteral("Сохранить"));
    QCOMPARE(screen->findChild<QLabel *>("l_nameWin")->text(), QStringLiteral("Установка PIN-кода"));
    QVERIFY(screen->findChild<QWidget *>("cf_masterPassConfirm")->isVisible());
    // Status and button sit 72 pixels lower than in enter mode (279 against 207, 334 against 262),
    // where the confirmation field is hidden.
    QCOMPARE(screen->findChild<QLabel *>("l_status")->y(), 279);
    QCOMPARE(ok()->y(), 334);
    // Return in the confirmation, and the button, save once each.
    field("cle_masterPass")->setText("1234");
    field("cle_masterPassConfirm")->setText("1234");
    QTest::keyClick(field("cle_masterPassConfirm"), Qt::Key_Return);
    QCOMPARE(created->count(), 1);

    // The screen is still busy from the PIN just saved; entering this mode has to clear that, as
    // checked below.
    screen->showEnter();
    screen->showEnter();
    QCOMPARE(ok()->text(), QStringLiteral("Войти"));
    QCOMPARE(screen->findChild<QLabel *>("l_nameWin")->text(), QStringLiteral("Ввод PIN-кода"));
    QVERIFY(!screen->findChild<QWidget *>("cf_masterPassConfirm")->isVisible());
    QCOMPARE(screen->findChild<QLabel *>("l_status")->y(), 207);
    QCOMPARE(ok()->y(), 262);
    QVERIFY(!busy());
    field("cle_masterPass")->setText("1234");
    ok()->click();
    QCOMPARE(entered->count(), 1);
    // Still 1: in enter mode the button must no longer trigger saving.
    QCOMPARE(created->count(), 1);
}

void TestMasterPass::threeWrongPinsLockTheButton()
{
    // Three seconds are long enough to watch the countdown move and short enough to wait for its
    // end.
    create(3000);
    screen->showEnter();
    for (int i = 1; i <= 3; ++i) {
        wrongPin();
        QCOMPARE(status(), QStringLiteral("Неверный PIN-код"));
        QCOMPARE(field("cle_masterPass")->text(), QString());
        // Enabled after the first and second wrong PIN, disabled after the third.
        QCOMPARE(ok()->isEnabled(), i < 3);
    }
    QVERIFY(field("cle_masterPass")->isEnabled());
    // Grey, and saying what it waits for, counting down.
    QCOMPARE(ok()->text(), QStringLiteral("Повторите через 3 с"));
    // Samples a point near the button's corner, away from the centred text; a saturation below 20
    // of 255 counts as grey.
    const QColor face = ok()->grab().toImage().pixelColor(10, 10);
    QVERIFY2(face.saturation() < 20, qPrintable(face.name()));
    QTRY_COMPARE_WITH_TIMEOUT(ok()->text(), QStringLiteral("Повторите через 2 с"), 3000);
    // Return does nothing while locked.
    type(QStringLiteral("1234"));
    // Still the three wrong attempts: the fit PIN typed during the lock was not passed on.
    QCOMPARE(entered->count(), 3);
    QVERIFY(!busy());

    QTRY_VERIFY_WITH_TIMEOUT(ok()->isEnabled(), 15000);
    QCOMPARE(ok()->text(), QStringLiteral("Войти"));
    // The count starts again from 0.
    wrongPin();
    wrongPin();
    // Had the count stayed at 3 when the lock ended, the first of these two would have locked the
    // button again.
    QVERIFY(ok()->isEnabled());
}

void TestMasterPass::rightPinBetweenWrongOnesResetsTheCount()
{
    screen->showEnter();
    wrongPin();
    wrongPin();
    type(QStringLiteral("4711"));
    // The right PIN's answer clears the count of 2. Without it the next wrong PIN would be the
    // third and lock the button; with it, two more pass and only the one after them locks.
    screen->zeroingCounterWrongMP();
    screen->showEnter(); // as after the device check
    wrongPin();
    wrongPin();
    QVERIFY(ok()->isEnabled());
    wrongPin();
    QVERIFY(!ok()->isEnabled());
}

void TestMasterPass::lockOutSurvivesTheScreenShownAgain()
{
    create(2000);
    screen->showEnter();
    for (int i = 0; i < 3; ++i)
        wrongPin();
    QVERIFY(!ok()->isEnabled());
    // The window hidden into the tray and shown again puts the PIN screen into enter mode anew.
    screen->hide();
    // Entering the mode normally sets up the button afresh, which must neither enable it nor
    // restore its usual text while the lock runs.
    screen->showEnter();
    screen->show();
    QVERIFY(!ok()->isEnabled());
    // Only the start of the text is compared, as the seconds left depend on how long the steps
    // before took.
    QVERIFY2(ok()->text().startsWith(QStringLiteral("Повторите через ")), qPrintable(ok()->text())); // still counting
    type(QStringLiteral("1234"));
    QCOMPARE(entered->count(), 3);

    QTRY_VERIFY_WITH_TIMEOUT(ok()->isEnabled(), 15000);
    QCOMPARE(ok()->text(), QStringLiteral("Войти"));
}

QTEST_MAIN(TestMasterPass)
#include "tst_masterpass.moc"
