/*
 * Takes the sign-in controller from a login success through choosing a PIN, entering it and the
 * device check to its success or logout signal. The test plays both neighbours: it emits the login
 * screen's signal, and it answers signalCheckUID by invoking the controller's slots. The state
 * shared between steps is the settings file with "mp" and "userdata", so a PIN can be entered only
 * after signInAndCreatePin() or store() has filled both. Keys are derived in the background, so
 * the tests wait for a title, a status text or the count in checks.
 */
#include "authentication.h"
#include "authorization.h"
#include "credentialstore.h"
#include "lockout.h"
#include "master_pass.h"
#include "readonlydir.h"
#include "settingsfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QThreadPool>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {
// The controller stores and hands on this Base64 text itself, 52 characters for the 38 bytes of
// UTF-8 it encodes.
const QString signInData = QString::fromLatin1(QByteArray("ivan@example.test:Пароль:ёж 42").toBase64());
const QString pin = QStringLiteral("4711");
// Small limits that keep the key derivation short; derivationLeavesTheWindowResponsive() sets the
// default ones instead.
constexpr credentialstore::Limits cheap{1, 8};
// Compared with the label as a whole, so the spaces before the line breaks belong to the expected
// text.
const QString limitMessage = QStringLiteral("Вы достигли лимита запуска агентов, \nудалите установки в кабинете \nили "
                                            "используйте другие учётные данные");
} // namespace

// The sign-in controller with its real screens; the login screen's success is given by the test (its own
// test checks the request), the service's answers too.
class TestAuthorization : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void showPicksTheScreenByTheStoredState_data();
    void showPicksTheScreenByTheStoredState();
    void createdPinThenEnteredSignsIn_data();
    void createdPinThenEnteredSignsIn();
    void wrongPinOrDamagedValues_data();
    void wrongPinOrDamagedValues();
    void earlierFormIsAcceptedAndStoredAnew();
    void deviceCheckWithoutAnAnswer_data();
    void deviceCheckWithoutAnAnswer();
    void pinThatCannotBeStoredSaysSo();
    void derivationLeavesTheWindowResponsive();
    void showingAgainDropsAPendingDerivation();
    void buttonsOfBothScreensReachTheWindow();

private:
    // Writes the two values directly, so a test can set up half a sign-in, a damaged one or the
    // earlier form.
    void store(const QByteArray &mp, const QByteArray &sealed);
    QByteArray stored(const char *key) const;
    void signInAndCreatePin();
    void enterPin(const QString &entered);
    // 0 is the login screen, 1 the PIN screen.
    int page() const { return auth->findChild<QStackedWidget *>()->currentIndex(); }
    // Tells apart the two uses of the PIN screen, choosing a PIN and entering it, as page() is 1
    // for both.
    QString title() const { return masterPass()->findChild<QLabel *>("l_nameWin")->text(); }
    QString pinStatus() const { return masterPass()->findChild<QLabel *>("l_status")->text(); }
    bool pinBusy() const { return masterPass()->findChild<QWidget *>("f_loadingShadow")->isVisible(); }
    // Looked up as a child of auth at each call; the screens live and die with it, so the pointer
    // must not be kept past cleanup().
    MasterPass *masterPass() const { return auth->findChild<MasterPass *>(); }
    Authentication *authentication() const { return auth->findChild<Authentication *>(); }

    std::unique_ptr<Authorization> auth;
    // Holds one entry for each device check the controller asks for, with the opened user data as
    // its argument. It grows over a whole test, so a second check is awaited as a count of 2.
    std::unique_ptr<QSignalSpy> checks;
};

void TestAuthorization::init()
{
    // Removed before the controller is built, so each data row begins with nobody signed in.
    QFile::remove(SettingsFile::path());
    auth = std::make_unique<Authorization>(nullptr, QStringLiteral("Агент"), QStringLiteral("settings.conf"),
                                           QStringLiteral("https://cloud.test/cabinet/"), lockout::intervalMs);
    auth->setKeyLimits(cheap);
    checks = std::make_unique<QSignalSpy>(auth.get(), &Authorization::signalCheckUID);
    auth->show();
    QVERIFY(QTest::qWaitForWindowExposed(auth.get()));
}

void TestAuthorization::cleanup()
{
    checks.reset();
    auth.reset();
}

void TestAuthorization::store(const QByteArray &mp, const QByteArray &sealed)
{
    SettingsFile user(QStringLiteral("user"));
    user.setValue("mp", mp);
    user.setValue("userdata", sealed);
    user.commit();
}

// Opens the file anew at each call, so it returns what the controller has written by then.
QByteArray TestAuthorization::stored(const char *key) const
{
    SettingsFile user(QStringLiteral("user"));
    return user.value(QLatin1String(key)).toByteArray();
}

// The login screen's success, then the new PIN typed twice; returns once the PIN screen asks for it.
void TestAuthorization::signInAndCreatePin()
{
    // Signals are public in Qt, so the test can emit this one for the login screen. The connected
    // code runs within the emit, which is why the page is checked without waiting.
    emit authentication()->signalSuccess(signInData);
    QCOMPARE(page(), 1);
    QCOMPARE(title(), QStringLiteral("Установка PIN-кода"));
    masterPass()->findChild<QLineEdit *>("cle_masterPass")->setText(pin);
    masterPass()->findChild<QLineEdit *>("cle_masterPassConfirm")->setText(pin);
    masterPass()->findChild<QPushButton *>("pb_ok")->click();
    // click() returns while the key is still being derived, so the overlay must already be up
    // here.
    QVERIFY(pinBusy());
    // The change of title marks the end of derivation and storing; only then can the PIN be
    // entered.
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("Ввод PIN-кода"), 10000);
    QVERIFY(!pinBusy());
}

// Only starts the check of the PIN and returns; the caller waits for checks to grow or for a
// status text.
void TestAuthorization::enterPin(const QString &entered)
{
    auto *field = masterPass()->findChild<QLineEdit *>("cle_masterPass");
    field->setText(entered);
    QTest::keyClick(field, Qt::Key_Return);
}

void TestAuthorization::showPicksTheScreenByTheStoredState_data()
{
    QTest::addColumn<QByteArray>("mp");
    QTest::addColumn<QByteArray>("sealed");
    QTest::addColumn<int>("expectedPage");
    QTest::newRow("nothing stored: login") << QByteArray() << QByteArray() << 0;
    QTest::newRow("user data without a PIN record: login") << QByteArray() << QByteArray("sealed") << 0;
    QTest::newRow("a PIN record without user data: login") << QByteArray("record") << QByteArray() << 0;
    // These placeholders could not be opened by any PIN: the screen is chosen by the presence of
    // both values, not by their content.
    QTest::newRow("both: the PIN") << QByteArray("record") << QByteArray("sealed") << 1;
}

void TestAuthorization::showPicksTheScreenByTheStoredState()
{
    QFETCH(QByteArray, mp);
    QFETCH(QByteArray, sealed);
    QFETCH(int, expectedPage);
    store(mp, sealed);
    auth->slotShow();
    QCOMPARE(page(), expectedPage);
    if (expectedPage == 1) {
        QCOMPARE(title(), QStringLiteral("Ввод PIN-кода"));
        // Merely showing the PIN screen must leave the stored sign-in untouched.
        QCOMPARE(stored("mp"), mp);
        QCOMPARE(stored("userdata"), sealed);
    } else {
        // The login screen forgets any half of a sign-in.
        QCOMPARE(stored("mp"), QByteArray());
        QCOMPARE(stored("userdata"), QByteArray());
    }
}

// The codes the service may answer with: 0 signs out, 3 leads back to the PIN screen, 1 and 2 sign
// in.
void TestAuthorization::createdPinThenEnteredSignsIn_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("registered: 1") << 1;
    QTest::newRow("any code but 0 signs in: 2") << 2;
    QTest::newRow("the agent limit: 0") << 0;
    QTest::newRow("the web API could not be asked: 3") << 3;
}

void TestAuthorization::createdPinThenEnteredSignsIn()
{
    QFETCH(int, status);
    // The window's own wiring: a sign-out shows the window, which shows the sign-in again.
    connect(auth.get(), &Authorization::signalLogout, auth.get(), &Authorization::slotShow);
    QSignalSpy successes(auth.get(), &Authorization::signalSuccess);
    QSignalSpy logouts(auth.get(), &Authorization::signalLogout);
    auth->slotShow();
    QCOMPARE(page(), 0);
    signInAndCreatePin();

    // Stored sealed: neither the user data nor what it encodes is in the file, which only its owner reads.
    QFile file(SettingsFile::path());
    // Read as raw bytes rather than through SettingsFile, so a secret would be found under
    // whatever key it stood.
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The first 12 Base64 characters encode exactly the nine bytes "ivan@exam", so data written
    // only in part would be found too.
    for (const QByteArray &secret : {signInData.toLatin1(), signInData.toLatin1().left(12), QByteArray("ivan"),
                                     QString("Пароль").toUtf8(), pin.toLatin1()})
        QVERIFY2(!text.contains(secret), text.constData());
    struct stat mode
    {
    };
    QCOMPARE(stat(QFile::encodeName(file.fileName()).constData(), &mode), 0);
    QCOMPARE(mode.st_mode & 07777, 0600u);
    QCOMPARE(int(credentialstore::kindOf(stored("mp"))), int(credentialstore::Kind::Current));
    // Sealing keeps the length of the data: the 52 characters lie between the nonce and the tag
    // without padding.
    QCOMPARE(stored("userdata").size(), credentialstore::nonceBytes + signInData.size() + credentialstore::tagBytes);
    // Creating the PIN does not start a device check; that takes entering it.
    QCOMPARE(checks->count(), 0);

    enterPin(pin);
    QVERIFY(pinBusy());
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 1, 10000);
    // The service is asked with the opened user data, which shows that the PIN unsealed exactly
    // what was stored.
    QCOMPARE(checks->at(0).at(0).toByteArray(), signInData.toLatin1());
    QVERIFY(pinBusy()); // until the service answers

    // Found by name at run time, so the slot's name and its uchar argument must match. Both
    // objects live in the same thread, so the slot has finished when the call returns and its
    // effects are checked at once.
    QMetaObject::invokeMethod(auth.get(), "slotStatusCheckUID", Q_ARG(uchar, uchar(status)));
    if (status == 3) {
        // Nothing known of the account: the PIN screen again, with the sign-in kept and nothing counted.
        QCOMPARE(successes.count(), 0);
        QCOMPARE(logouts.count(), 0);
        QCOMPARE(page(), 1);
        QCOMPARE(title(), QStringLiteral("Ввод PIN-кода"));
        QCOMPARE(pinStatus(), QStringLiteral("Не удалось проверить устройство, попробуйте войти позже"));
        QVERIFY(!pinBusy());
        QVERIFY(masterPass()->findChild<QPushButton *>("pb_ok")->isEnabled());
        QCOMPARE(int(credentialstore::kindOf(stored("mp"))), int(credentialstore::Kind::Current));
        // The stored sign-in is still usable: the same PIN leads to a second check without a new
        // login.
        enterPin(pin);
        QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 2, 10000);
        return;
    }
    if (status != 0) {
        QCOMPARE(successes.count(), 1);
        QCOMPARE(successes.at(0).at(0).toString(), signInData);
        QCOMPARE(logouts.count(), 0);
        // A success keeps the stored record, so the next start can ask for the PIN instead of the
        // login.
        QCOMPARE(stored("mp").isEmpty(), false);
        return;
    }
    QCOMPARE(successes.count(), 0);
    // The single logout also calls slotShow() through the connection made above, which brings back
    // the login screen.
    QCOMPARE(logouts.count(), 1);
    QCOMPARE(page(), 0);
    // The text must still be there after that slotShow(), although showing the login screen anew
    // empties its status label.
    QCOMPARE(authentication()->findChild<QLabel *>("l_status")->text(), limitMessage);
    QCOMPARE(stored("mp"), QByteArray());
    QCOMPARE(stored("userdata"), QByteArray());
    auth->slotShow();
    QCOMPARE(page(), 0);
}

// An empty "damage" means a wrong PIN with intact values; the other rows enter the right PIN over
// damaged ones.
void TestAuthorization::wrongPinOrDamagedValues_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("wrong PIN") << QString();
    QTest::newRow("a byte of the sealed user data changed") << "ciphertext";
    QTest::newRow("the sealed user data truncated") << "truncated";
    QTest::newRow("the record shortened") << "record";
}

// Damage and a wrong PIN must look the same to the user: one message, no device check and nothing
// rewritten.
void TestAuthorization::wrongPinOrDamagedValues()
{
    QFETCH(QString, damage);
    auth->slotShow();
    signInAndCreatePin();
    QByteArray mp = stored("mp");
    QByteArray sealed = stored("userdata");
    // The first row flips one bit in the third byte after the nonce, so the length stays right and
    // only the content is wrong. The other two each cut off the last byte.
    if (damage == QLatin1String("ciphertext"))
        sealed[credentialstore::nonceBytes + 2] = char(sealed.at(credentialstore::nonceBytes + 2) ^ 0x20);
    else if (damage == QLatin1String("truncated"))
        sealed.chop(1);
    else if (damage == QLatin1String("record"))
        mp.chop(1);
    // Written back in all rows; for the wrong PIN the values are unchanged.
    store(mp, sealed);

    enterPin(damage.isEmpty() ? QStringLiteral("4712") : pin);
    QTRY_COMPARE_WITH_TIMEOUT(pinStatus(), QStringLiteral("Неверный PIN-код"), 10000);
    QVERIFY(!pinBusy());
    // The field is emptied, ready for another try.
    QCOMPARE(masterPass()->findChild<QLineEdit *>("cle_masterPass")->text(), QString());
    // Leaves time for a device check that might follow the message, so the zero below means more
    // than "not yet".
    QTest::qWait(100);
    QCOMPARE(checks->count(), 0);
    QCOMPARE(stored("mp"), mp); // nothing re-stored
    QCOMPARE(stored("userdata"), sealed);
}

void TestAuthorization::earlierFormIsAcceptedAndStoredAnew()
{
    // As the earlier form wrote them: SHA-512 of PIN and user data, the user data XOR-ed with the PIN.
    const QByteArray data = signInData.toLatin1();
    const QByteArray check = QCryptographicHash::hash(pin.toUtf8() + data, QCryptographicHash::Sha512);
    // The same function serves both directions, as XOR with the same PIN undoes itself.
    store(check, credentialstore::encodeDecode(data, pin.toUtf8()));
    auth->slotShow();
    QCOMPARE(page(), 1);

    // The wrong PIN comes first, to show that a failed try does not convert the stored record.
    enterPin(QStringLiteral("4712"));
    QTRY_COMPARE_WITH_TIMEOUT(pinStatus(), QStringLiteral("Неверный PIN-код"), 10000);
    QCOMPARE(stored("mp"), check);

    enterPin(pin);
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 1, 10000);
    QCOMPARE(checks->at(0).at(0).toByteArray(), data);
    // Checked without further waiting, so the new form has to be on file by the time the device
    // check is seen.
    QCOMPARE(int(credentialstore::kindOf(stored("mp"))), int(credentialstore::Kind::Current));
    // The first eight bytes of the old XOR-ed value must be gone, not left beside the new ones.
    QVERIFY(!stored("userdata").contains(credentialstore::encodeDecode(data, pin.toUtf8()).left(8)));

    // The next start opens the new form with the same PIN.
    auth->slotShow();
    enterPin(pin);
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 2, 10000);
    QCOMPARE(checks->at(1).at(0).toByteArray(), data);
}

void TestAuthorization::deviceCheckWithoutAnAnswer_data()
{
    QTest::addColumn<bool>("channelFails");
    QTest::newRow("the control channel fails") << true;
    QTest::newRow("no answer in time") << false;
}

void TestAuthorization::deviceCheckWithoutAnAnswer()
{
    QFETCH(bool, channelFails);
    QSignalSpy successes(auth.get(), &Authorization::signalSuccess);
    // Each row has to end for its own reason: 60 s keep the time limit out of the way when the
    // channel fails, while 300 ms let it run out when nothing answers.
    auth->setDeviceCheckTimeout(channelFails ? 60000 : 300);
    auth->slotShow();
    signInAndCreatePin();
    // A failing channel with no check on its way changes nothing.
    QMetaObject::invokeMethod(auth.get(), "slotErrorConnection");
    // The PIN screen is waiting for input here, not for the service, so no error text may appear.
    QCOMPARE(pinStatus(), QString());

    enterPin(pin);
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 1, 10000);
    if (channelFails)
        QMetaObject::invokeMethod(auth.get(), "slotErrorConnection");
    // Both rows end with the same message and the same usable screen.
    QTRY_COMPARE_WITH_TIMEOUT(pinStatus(), QStringLiteral("Служба агента не отвечает, попробуйте ещё раз"), 10000);
    QVERIFY(!pinBusy());
    QCOMPARE(page(), 1);
    QCOMPARE(title(), QStringLiteral("Ввод PIN-кода"));
    auto *ok = masterPass()->findChild<QPushButton *>("pb_ok");
    QVERIFY(ok->isEnabled());

    // Usable again: the PIN goes to the service once more, and its answer signs in.
    enterPin(pin);
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 2, 10000);
    // Answered as soon as the check is seen, because the 300 ms limit of the second row applies to
    // this check too.
    QMetaObject::invokeMethod(auth.get(), "slotStatusCheckUID", Q_ARG(uchar, uchar(1)));
    QCOMPARE(successes.count(), 1);
    QCOMPARE(successes.at(0).at(0).toString(), signInData);
}

void TestAuthorization::pinThatCannotBeStoredSaysSo()
{
    REQUIRE_SANDBOX(); // mounts over the test's own directory
    auth->slotShow();
    emit authentication()->signalSuccess(signInData);
    auto *ok = masterPass()->findChild<QPushButton *>("pb_ok");
    {
        // The settings file lies in this directory. It cannot be written until the object goes out
        // of scope at the end of the block.
        const ReadOnlyDir readOnly(QCoreApplication::applicationDirPath());
        QVERIFY(readOnly.isActive());
        // Has to be announced before the click. Qt Test fails the test if the message never comes,
        // and the pattern also demands a reason after the file name.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^PIN RECORD NOT STORED: .*settings.conf: .+"));
        masterPass()->findChild<QLineEdit *>("cle_masterPass")->setText(pin);
        masterPass()->findChild<QLineEdit *>("cle_masterPassConfirm")->setText(pin);
        ok->click();
        QTRY_COMPARE_WITH_TIMEOUT(pinStatus(), QStringLiteral("Не удалось сохранить PIN-код, попробуйте ещё раз"),
                                  10000);
        QVERIFY(!pinBusy());
        // Still the screen for choosing a PIN: moving on would ask for a PIN that no record could
        // confirm.
        QCOMPARE(title(), QStringLiteral("Установка PIN-кода"));
        QVERIFY(ok->isEnabled());
        // The failed attempt must not leave half a sign-in on disk.
        QCOMPARE(stored("mp"), QByteArray());
    }
    // Once the disk takes it, the same sign-in gets its PIN without a new login.
    masterPass()->findChild<QLineEdit *>("cle_masterPass")->setText(pin);
    masterPass()->findChild<QLineEdit *>("cle_masterPassConfirm")->setText(pin);
    ok->click();
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("Ввод PIN-кода"), 10000);
    // Entering the PIN shows that what was finally sealed is the sign-in kept in memory through
    // the failure.
    enterPin(pin);
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 1, 10000);
    QCOMPARE(checks->at(0).at(0).toByteArray(), signInData.toLatin1());
}

void TestAuthorization::derivationLeavesTheWindowResponsive()
{
    // Replaces the cheap limits from init(), with which the derivation could be over before the
    // ticker had fired often enough.
    auth->setKeyLimits(credentialstore::defaultLimits);
    auth->slotShow();
    signInAndCreatePin();
    QTimer ticker;
    int ticks = 0;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // At 5 ms a third of a second has room for some 66 ticks. Asking for only 5 allows for a busy
    // machine, yet a derivation that blocked the event loop would hold the ticks back.
    ticker.start(5);
    enterPin(pin);
    QVERIFY(pinBusy());
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 1, 20000);
    // The event loop ran on while the key was derived (a third of a second of work).
    QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
}

void TestAuthorization::showingAgainDropsAPendingDerivation()
{
    // Here the emit, the fields and the click are spelled out, because signInAndCreatePin() would
    // wait until the PIN is stored.
    auth->slotShow();
    emit authentication()->signalSuccess(signInData);
    masterPass()->findChild<QLineEdit *>("cle_masterPass")->setText(pin);
    masterPass()->findChild<QLineEdit *>("cle_masterPassConfirm")->setText(pin);
    masterPass()->findChild<QPushButton *>("pb_ok")->click();
    // Hidden and shown again before the key is there: nothing was stored, so the login screen comes back.
    auth->slotShow();
    QCOMPARE(page(), 0);
    // Waits for the worker without running the event loop, so a finished result is still
    // undelivered when this returns.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
    QTest::qWait(50); // the derivation's result delivered
    // The late result must neither move the login screen on to the PIN nor store the sign-in that
    // was dropped.
    QCOMPARE(page(), 0);
    QCOMPARE(stored("mp"), QByteArray());
    QCOMPARE(stored("userdata"), QByteArray());
}

void TestAuthorization::buttonsOfBothScreensReachTheWindow()
{
    QSignalSpy closes(auth.get(), &Authorization::signalClose);
    QSignalSpy updates(auth.get(), &Authorization::signalGetUpdate);
    // The controller's own signal is emitted from outside; both screens have to follow it,
    // including the one not on show.
    emit auth->signalNewVersion(true);
    for (QWidget *screen : {static_cast<QWidget *>(authentication()), static_cast<QWidget *>(masterPass())}) {
        auto *update = screen->findChild<QPushButton *>("pb_update");
        // isHidden() looks at the button's own flag. isVisible() would be false on the screen that
        // is not the current page of the stack, whatever the button's state.
        QVERIFY(!update->isHidden());
        update->click();
        screen->findChild<QAbstractButton *>("tb_close")->click();
    }
    // One from each screen, so both are connected, and neither is connected twice.
    QCOMPARE(updates.count(), 2);
    QCOMPARE(closes.count(), 2);
    emit auth->signalNewVersion(false);
    QVERIFY(authentication()->findChild<QPushButton *>("pb_update")->isHidden());
    QVERIFY(masterPass()->findChild<QPushButton *>("pb_update")->isHidden());
}

QTEST_MAIN(TestAuthorization)
#include "tst_authorization.moc"
