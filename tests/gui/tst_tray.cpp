/*
 * Checks how Tray, its menu and the window it sits over act on one another, by emitting the tray's
 * signals and calling its slots directly instead of clicking a real icon. Each test gets a new
 * window and tray from init(). A message handler installed once for the whole run copies the TRAY
 * log category into logLines, which lets tests check what was logged as well as what is visible.
 */
#include "tray.h"

#include <QAction>
#include <QMenu>
#include <QWidget>
#include <QtTest>

namespace {
QStringList *trayLog = nullptr;
QtMessageHandler previousHandler = nullptr;

// Copies the message if it belongs to the TRAY category and passes every message on, so the
// handler that was there before still sees them all. previousHandler has to be set before anything
// is logged through here.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (trayLog && context.category && QByteArray(context.category) == "TRAY")
        trayLog->append(message);
    previousHandler(type, context, message);
}
} // namespace

// The tray icon over a plain window, as the main window uses it.
class TestTray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startsHiddenWithItsIconAndTexts();
    void toggle_data();
    void toggle();
    void onlyAPlainClickToggles_data();
    void onlyAPlainClickToggles();
    void iconFollowsTheConnection();
    void withoutATrayClosingMinimizes();

private:
    // Text of the menu's first entry, which names what choosing it would do: "Развернуть окно"
    // brings the window up, "Свернуть окно" puts it away.
    QString actionText() const { return tray->contextMenu()->actions().value(0)->text(); }

    QWidget *window = nullptr;
    Tray *tray = nullptr;
    QStringList logLines;
};

void TestTray::initTestCase()
{
    trayLog = &logLines;
    previousHandler = qInstallMessageHandler(recordLog);
}

void TestTray::init()
{
    window = new QWidget;
    tray = new Tray(window, QStringLiteral("Агент"));
    // Cleared after the tray is made, so lines logged during construction do not count in a test.
    logLines.clear();
}

void TestTray::cleanup()
{
    delete window; // the tray's parent
    window = nullptr;
    tray = nullptr;
}

void TestTray::startsHiddenWithItsIconAndTexts()
{
    QVERIFY(!tray->isVisible());
    QVERIFY(!tray->icon().isNull()); // the image comes from the compiled-in resources
    QCOMPARE(tray->toolTip(), QStringLiteral("Агент"));
    QCOMPARE(tray->contextMenu()->actions().size(), 1);
    QCOMPARE(actionText(), QStringLiteral("Развернуть окно"));
}

void TestTray::toggle_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("click on the icon") << "click";
    QTest::newRow("menu entry") << "menu";
    QTest::newRow("signalCloseParent") << "signal";
}

// Each row drives the same two steps by a different route, and all three must give the same
// result.
void TestTray::toggle()
{
    QFETCH(QString, how);
    const auto toggle = [&] {
        if (how == QLatin1String("click"))
            emit tray->activated(QSystemTrayIcon::Trigger);
        else if (how == QLatin1String("menu"))
            tray->contextMenu()->actions().value(0)->trigger();
        else
            emit tray->signalCloseParent();
    };
    QSignalSpy show(tray, &Tray::signalShow);

    // Hidden: the tray asks for the window; showing it is the window's business.
    toggle();
    QCOMPARE(show.count(), 1);
    QVERIFY(!window->isVisible());
    // The text changes with the request itself: nothing is connected to signalShow here, so the
    // window is still hidden.
    QCOMPARE(actionText(), QStringLiteral("Свернуть окно"));

    // Shown: the tray hides it.
    window->show();
    toggle();
    QCOMPARE(show.count(), 1);
    QVERIFY(!window->isVisible());
    QCOMPARE(actionText(), QStringLiteral("Развернуть окно"));
}

void TestTray::onlyAPlainClickToggles_data()
{
    QTest::addColumn<int>("reason");
    QTest::newRow("context menu") << int(QSystemTrayIcon::Context);
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick);
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick);
    QTest::newRow("unknown") << int(QSystemTrayIcon::Unknown);
}

void TestTray::onlyAPlainClickToggles()
{
    QFETCH(int, reason);
    QSignalSpy show(tray, &Tray::signalShow);
    // Shown first, so that a click wrongly taken as a toggle would hide the window and be noticed.
    // The show does not touch the menu text, which stays as it was at construction.
    window->show();
    emit tray->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(show.count(), 0);
    QVERIFY(window->isVisible());
    QCOMPARE(actionText(), QStringLiteral("Развернуть окно"));
}

// Five calls but two log lines: hiding a hidden icon or showing a visible one changes nothing and
// logs nothing.
void TestTray::iconFollowsTheConnection()
{
    tray->slotHide();
    QVERIFY(!tray->isVisible());
    tray->slotShow();
    tray->slotShow();
    QVERIFY(tray->isVisible());
    tray->slotHide();
    tray->slotHide();
    QVERIFY(!tray->isVisible());
    QCOMPARE(logLines, (QStringList{"show", "hide"}));
}

// Without an icon a hidden window could not be brought back from the tray, so it is minimized
// instead. Qt still counts a minimized window as visible, which is why both states are checked.
void TestTray::withoutATrayClosingMinimizes()
{
    tray->slotTrayAvailable(false);
    window->show();
    emit tray->signalCloseParent();
    QVERIFY(window->isVisible());
    QVERIFY(window->isMinimized());
    QCOMPARE(actionText(), QStringLiteral("Развернуть окно"));
    QCOMPARE(logLines, QStringList{"no system tray: window minimized"});

    // With a tray again it hides into it.
    tray->slotTrayAvailable(true);
    // Ends the minimized state left by the first half, so the second close starts from an ordinary
    // open window.
    window->showNormal();
    emit tray->signalCloseParent();
    QVERIFY(!window->isVisible());
}

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
