/*
 * Drives a real AgentGUI from outside and checks what a user, the settings file and the service
 * would see of it. Each test calls createWindow(), then feeds the window through signals of its
 * child objects, its public slots, hand-made mouse events or framed messages on a local socket.
 * The service end of that socket is read back through a frame decoder. The log handler is part of
 * the machinery: a logged marker line tells when the window has handled a message. init() and
 * cleanup() reset the tray flag, settings, log, window and server around every row, so no row
 * depends on another.
 */
#include "agentgui.h"
#include "alert.h"
#include "authorization.h"
#include "browser.h"
#include "checkerversion.h"
#include "constants.h"
#include "framecodec.h"
#include "localsocket.h"
#include "sandboxguard.h"
#include "secondstart.h"
#include "settingsfile.h"
#include "tray.h"
#include "traywatch.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {
// A message handler is a plain function, so it reaches the fixture's logLines through this
// pointer. It is null until initTestCase() sets it.
QStringList *socketLog = nullptr;
// QtTest's own handler, which has to go on receiving everything.
QtMessageHandler previousHandler = nullptr;

// Copies the lines of one category aside and passes every message on, so that QtTest's output
// stays complete.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // QByteArray compares the text of the category; comparing the two char pointers would only
    // compare addresses.
    if (socketLog && context.category && QByteArray(context.category) == "SOCKET")
        socketLog->append(message);
    previousHandler(type, context, message);
}

// Sent behind a real message by sendFromService(). The window knows no such header and logs it as
// bad, which serves as the sign that it got that far.
const QString marker = QStringLiteral("MARKER");

// The display's tray as the window's watch sees it (the offscreen platform has none of its own).
bool trayPresent = true;
// Reads the flag at each call, so a test can flip trayPresent midway and have the watch notice it.
bool trayProbe()
{
    return trayPresent;
}
} // namespace

// The window with its real pages, tray icon and control-channel client; the test's QLocalServer on the
// service's socket name (in the sandbox's private /tmp) stands in for the service.
class TestAgentGUI : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest calls init() and cleanup() around each row of a table, not just around each test
    // function.
    void init();
    void cleanup();
    // A slot ending in _data fills the table for the slot named before the suffix, which then runs
    // once per row.
    void showDecision_data();
    void showDecision();
    void showPlacesTheWindowAtTheSavedPosition_data();
    void showPlacesTheWindowAtTheSavedPosition();
    void goUpdateAndTheBackWidget_data();
    void goUpdateAndTheBackWidget();
    void dragStartsOnlyInTheTopBand_data();
    void dragStartsOnlyInTheTopBand();
    void dragWritesThePositionOnceAtItsEnd();
    void closeRequestHidesTheWindowInTheTray();
    void theWindowComesBackWhereItWasLeft();
    void connections_data();
    void connections();
    void withoutATrayTheWindowStandsInForTheIcon();
    void aTrayThatGoesLeavesTheWindowInTheWindowList();
    void secondStartBringsTheWindowForward_data();
    void secondStartBringsTheWindowForward();
    void alertComingAndGoingKeepsWhatWasTyped_data();
    void alertComingAndGoingKeepsWhatWasTyped();
    void updateCheckWithoutAnAnswerEnds();

private:
    void createWindow(bool connected);
    void writeSettings(const QByteArray &text);
    QByteArray readSettings();
    void sendFromService(const QString &text);
    QStringList receivedByService();
    void mouse(QEvent::Type type, QPointF local, Qt::MouseButton button, Qt::MouseButtons buttons);
    // The indexes used throughout the tables: 0 alert, 1 sign-in, 2 cabinet, 3 update.
    int page() const { return stack->currentIndex(); }

    // Stays null for a window created without a connection; sendFromService() and
    // receivedByService() may be used only after createWindow(true).
    std::unique_ptr<QLocalServer> service;
    // Belongs to the QLocalServer that accepted it, so it is never deleted here and is not valid
    // after service is reset.
    QLocalSocket *serviceEnd = nullptr;
    // Keeps an incomplete frame from one read to the next.
    frame::Decoder serviceDecoder;
    std::unique_ptr<AgentGUI> gui;
    // This pointer and the four below belong to the window's object tree. They are valid only
    // while gui lives, and createWindow() looks them up anew.
    Alert *alert = nullptr;
    CheckerVersion *checkerVersion = nullptr;
    LocalSocket *localSocket = nullptr;
    Tray *tray = nullptr;
    QStackedWidget *stack = nullptr;
    QStringList logLines;
    QTemporaryDir home;
};

void TestAgentGUI::initTestCase()
{
    REQUIRE_SANDBOX(); // the window connects to the service's socket name and writes settings.conf
    // The cabinet page's web engine keeps its profile under HOME: a private one, read before its first view.
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toLocal8Bit());
    // Set before the handler is installed, so that the handler finds the list from its first
    // message on.
    socketLog = &logLines;
    previousHandler = qInstallMessageHandler(recordLog);
    // Has to come before the first window, or that window could see the platform's own answer
    // instead of trayPresent.
    TrayWatch::setProbe(trayProbe);
}

void TestAgentGUI::init()
{
    // Some tests leave the flag false; each row starts with a tray.
    trayPresent = true;
    QFile::remove(SettingsFile::path());
    logLines.clear();
}

void TestAgentGUI::cleanup()
{
    // The window goes first, while the server it is connected to still exists. Every step also
    // works when a test failed early and left some of these empty.
    gui.reset();
    serviceEnd = nullptr;
    service.reset();
    // Half a frame left by one row would otherwise be put in front of the next row's first
    // message.
    serviceDecoder.clear();
    QLocalServer::removeServer(strLSocket);
}

// With connected set, returns only when both ends of the socket are up and the client knows it.
// Otherwise there is no server at all, and the window stays disconnected. Settings that matter at
// construction must be written before this call.
void TestAgentGUI::createWindow(bool connected)
{
    if (connected) {
        service = std::make_unique<QLocalServer>();
        // A socket file left on disk by a crashed run would make listen() fail. The server listens
        // before the window is built, so the window finds it at its first attempt.
        QLocalServer::removeServer(strLSocket);
        QVERIFY(service->listen(strLSocket));
    }
    gui = std::make_unique<AgentGUI>();
    alert = gui->findChild<Alert *>();
    checkerVersion = gui->findChild<CheckerVersion *>();
    localSocket = gui->findChild<LocalSocket *>();
    tray = gui->findChild<Tray *>();
    stack = gui->findChild<QStackedWidget *>();
    QVERIFY(alert && checkerVersion && localSocket && tray && stack);
    if (connected) {
        QVERIFY(service->waitForNewConnection(10000));
        serviceEnd = service->nextPendingConnection();
        // The server side can accept before the client has processed its own connected state, so
        // the event loop runs until the client reports it.
        QTRY_VERIFY(localSocket->isConnected());
    }
}

void TestAgentGUI::writeSettings(const QByteArray &text)
{
    // Replaces the whole file. The local QFile closes, and so flushes, on return, before the
    // window reads the settings.
    QFile file(SettingsFile::path());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QByteArray TestAgentGUI::readSettings()
{
    QFile file(SettingsFile::path());
    // A missing file reads as empty, which lets tests compare with QByteArray() to say that
    // nothing was written.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sends a message as the service, and waits until the window has handled it.
void TestAgentGUI::sendFromService(const QString &text)
{
    const QString markerLine = QStringLiteral("BAD HEADER \"MARKER\"");
    // Without this, the marker line of an earlier call would end the wait below at once.
    logLines.removeAll(markerLine);
    // Messages are handled in the order sent, so once the marker is logged the text before it has
    // been handled too.
    serviceEnd->write(frame::encode(text) + frame::encode(marker));
    QTRY_VERIFY(logLines.contains(markerLine));
}

// Returns the complete messages that have arrived since the last call, possibly none. It does not
// wait, so callers repeat it and add up the results.
QStringList TestAgentGUI::receivedByService()
{
    QStringList messages;
    serviceDecoder.append(serviceEnd->readAll());
    QString text;
    while (serviceDecoder.next(&text) == frame::Decoder::Result::Message)
        messages << text;
    return messages;
}

void TestAgentGUI::mouse(QEvent::Type type, QPointF local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // Derived from where the window is now: after a drag has moved it, the same local point means
    // another place on the screen.
    const QPointF global = QPointF(gui->pos()) + local;
    QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
    // Delivered directly and synchronously, with fractional coordinates kept, so the checks can
    // follow at once.
    QCoreApplication::sendEvent(gui.get(), &event);
}

// The rows fix an order of precedence: a network failure wins, then a running or finished
// download, and only then do the sender, the connection and the present visibility count.
void TestAgentGUI::showDecision_data()
{
    QTest::addColumn<int>("network");
    QTest::addColumn<int>("update");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("expectedVisible");
    QTest::addColumn<int>("expectedPage");
    using C = CheckerVersion;
    QTest::newRow("no network, disconnected and hidden: alert")
        << 1 << int(C::Idle) << "tray" << false << false << true << 0;
    QTest::newRow("no network comes before a download")
        << 2 << int(C::Downloading) << "tray" << true << false << true << 0;
    QTest::newRow("no network, asked by the alert itself")
        << 1 << int(C::Idle) << "alert" << true << false << true << 0;
    QTest::newRow("downloading, even disconnected: update")
        << 0 << int(C::Downloading) << "tray" << false << false << true << 3;
    QTest::newRow("update finished: update") << 0 << int(C::UpdateFinished) << "alert" << true << false << true << 3;
    QTest::newRow("tray click, connected: sign-in") << 0 << int(C::Idle) << "tray" << true << false << true << 1;
    QTest::newRow("new version offered: still sign-in")
        << 0 << int(C::NewVersion) << "tray" << true << false << true << 1;
    QTest::newRow("tray click, disconnected: stays hidden")
        << 0 << int(C::Idle) << "tray" << false << false << false << 1;
    QTest::newRow("disconnected, already shown: stays shown")
        << 0 << int(C::Idle) << "tray" << false << true << true << 1;
    QTest::newRow("network back: a hidden window is not raised")
        << 0 << int(C::Idle) << "alert" << true << false << false << 1;
    QTest::newRow("network back: a shown window goes to sign-in")
        << 0 << int(C::Idle) << "alert" << true << true << true << 1;
}

void TestAgentGUI::showDecision()
{
    QFETCH(int, network);
    QFETCH(int, update);
    QFETCH(QString, sender);
    QFETCH(bool, connected);
    QFETCH(bool, visible);
    QFETCH(bool, expectedVisible);
    QFETCH(int, expectedPage);
    writeSettings("[coord]\nx=120\ny=80\n");
    createWindow(connected);
    // Status 0 is not passed on, because the alert page answers it with signalSuccess, which would
    // trigger the decision before the test does.
    if (network != 0)
        alert->slotStatusCheckNetwork(quint8(network));
    checkerVersion->setStatus(CheckerVersion::Condition(update));
    // Away from the saved (120, 80), so that the last check proves the window was placed, even in
    // the rows where it stays hidden.
    gui->move(10, 10);
    if (visible)
        gui->show();

    if (sender == QLatin1String("tray"))
        emit tray->signalShow();
    else
        emit alert->signalSuccess();

    QCOMPARE(gui->isVisible(), expectedVisible);
    QCOMPARE(page(), expectedPage);
    // The window has to take the size of the page it changes to.
    QCOMPARE(gui->size(), stack->currentWidget()->size());
    QCOMPARE(gui->pos(), QPoint(120, 80));
}

void TestAgentGUI::showPlacesTheWindowAtTheSavedPosition_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QPoint>("expected"); // (-1, -1): centred on the primary screen
    const QPoint centred(-1, -1);
    QTest::newRow("saved") << QByteArray("[coord]\nx=120\ny=80\n") << QPoint(120, 80);
    QTest::newRow("nothing saved") << QByteArray() << QPoint(0, 0);
    QTest::newRow("x not a number") << QByteArray("[coord]\nx=abc\ny=80\n") << QPoint(0, 80);
    // These two rows fit a window 500 pixels wide: at x=-499 its last column is still on column 0
    // of the screen, at x=-500 it ends at column -1.
    QTest::newRow("partly on the screen") << QByteArray("[coord]\nx=-499\ny=0\n") << QPoint(-499, 0);
    QTest::newRow("just off the screen's left") << QByteArray("[coord]\nx=-500\ny=0\n") << centred;
    QTest::newRow("far off every screen") << QByteArray("[coord]\nx=5000\ny=5000\n") << centred;
    // Found by fuzzing: the window's right and bottom edges overflowed int.
    QTest::newRow("largest int") << QByteArray("[coord]\nx=2147483647\ny=10\n") << centred;
    // A number too large for int must count as off the screen, unlike the text "abc" above, which
    // counts as 0.
    QTest::newRow("beyond int") << QByteArray("[coord]\nx=0\ny=-99999999999\n") << centred;
}

void TestAgentGUI::showPlacesTheWindowAtTheSavedPosition()
{
    QFETCH(QByteArray, settings);
    QFETCH(QPoint, expected);
    if (expected == QPoint(-1, -1)) {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QRect window(QPoint(0, 0), sizeWin);
        window.moveCenter(screen.center());
        // A window larger than the screen keeps its top left corner in view. For a 600 pixel high
        // window on a screen with 500 rows from 0, centring gives top -50, and qMax makes it 0.
        expected = QPoint(qMax(window.left(), screen.left()), qMax(window.top(), screen.top()));
    }
    writeSettings(settings);
    createWindow(true);
    emit tray->signalShow();
    QVERIFY(gui->isVisible());
    QCOMPARE(gui->pos(), expected);
    // The stored values stay until the next drag (the login screen shown empties the group "user" after them).
    QVERIFY2(readSettings().startsWith(settings), readSettings().constData());
}

void TestAgentGUI::goUpdateAndTheBackWidget_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<int>("startPage");
    QTest::addColumn<bool>("status");
    QTest::addColumn<bool>("expectedVisible");
    QTest::addColumn<int>("expectedPage");
    QTest::addColumn<int>("expectedBack");  // page index, -1 none
    QTest::addColumn<bool>("laterVisible"); // after "remind me later" on the update page
    QTest::addColumn<int>("laterPage");
    using C = CheckerVersion;
    QTest::newRow("new version, hidden: no back widget, later hides the window")
        << int(C::NewVersion) << false << 1 << true << true << 3 << -1 << false << 3;
    QTest::newRow("new version over the cabinet: later returns to it")
        << int(C::NewVersion) << true << 2 << true << true << 3 << 2 << true << 2;
    QTest::newRow("new version over the sign-in: later returns to it")
        << int(C::NewVersion) << true << 1 << true << true << 3 << 1 << true << 1;
    QTest::newRow("downloading: the back widget stays unset")
        << int(C::Downloading) << true << 2 << true << true << 3 << -1 << false << 3;
    // Where the expected page is not 3 the test stops before "remind me later", so the last two
    // columns are only fillers.
    QTest::newRow("idle: nothing") << int(C::Idle) << true << 2 << true << true << 2 << -1 << false << 0;
    // With the argument false, none of the conditions may move the window off the cabinet or set a
    // back widget.
    for (const C::Condition condition : {C::Idle, C::NewVersion, C::Downloading, C::UpdateFinished}) {
        const QByteArray name =
            QByteArray("false changes nothing: ") + QMetaEnum::fromType<C::Condition>().key(condition);
        QTest::newRow(name.constData()) << int(condition) << true << 2 << false << true << 2 << -1 << false << 0;
    }
}

void TestAgentGUI::goUpdateAndTheBackWidget()
{
    QFETCH(int, state);
    QFETCH(bool, visible);
    QFETCH(int, startPage);
    QFETCH(bool, status);
    QFETCH(bool, expectedVisible);
    QFETCH(int, expectedPage);
    QFETCH(int, expectedBack);
    QFETCH(bool, laterVisible);
    QFETCH(int, laterPage);
    createWindow(false);
    if (startPage == 2)
        gui->slotGoCabinet();
    else
        gui->slotGoAuthorization();
    if (visible)
        gui->show();
    // Comes before slotGoUpdate(), whose outcome depends on the condition at that moment.
    checkerVersion->setStatus(CheckerVersion::Condition(state));

    gui->slotGoUpdate(status);
    QCOMPARE(gui->isVisible(), expectedVisible);
    QCOMPARE(page(), expectedPage);
    // The back widget is the page to return to. It is set only when a new version interrupts a
    // window that was on view; otherwise there is nothing to go back to, and "later" hides the
    // window.
    QCOMPARE(checkerVersion->getBackWidget(), expectedBack < 0 ? nullptr : stack->widget(expectedBack));

    if (expectedPage != 3)
        return;
    // "Remind me later".
    emit checkerVersion->signalRemindLater();
    QCOMPARE(gui->isVisible(), laterVisible);
    QCOMPARE(page(), laterPage);
    QCOMPARE(gui->size(), stack->currentWidget()->size());
}

void TestAgentGUI::dragStartsOnlyInTheTopBand_data()
{
    QTest::addColumn<qreal>("y");
    QTest::addColumn<bool>("drags");
    QTest::newRow("top edge") << 0.0 << true;
    QTest::newRow("99.4 is pixel 99") << 99.4 << true;
    // Together the rows say that the band is pixels 0 to 99 and that the position is rounded.
    // Cutting off the fraction would put 99.5 on pixel 99, still inside.
    QTest::newRow("99.5 is pixel 100") << 99.5 << false;
}

void TestAgentGUI::dragStartsOnlyInTheTopBand()
{
    QFETCH(qreal, y);
    QFETCH(bool, drags);
    createWindow(false);
    gui->show();
    gui->move(100, 100);
    mouse(QEvent::MouseButtonPress, QPointF(50.3, y), Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, QPointF(80.3, y + 20), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, QPointF(80.3, y + 20), Qt::LeftButton, Qt::NoButton);
    // The pointer travels 30 to the right and 20 down, so a drag takes the window from (100, 100)
    // to (130, 120).
    QCOMPARE(gui->pos(), drags ? QPoint(130, 120) : QPoint(100, 100));
    // The group appears in the file only through a drag that really began.
    QCOMPARE(readSettings().contains("[coord]"), drags);
}

void TestAgentGUI::dragWritesThePositionOnceAtItsEnd()
{
    createWindow(false);
    gui->show();
    gui->move(100, 100);

    // Only the left button drags, and only while it is held.
    mouse(QEvent::MouseButtonPress, QPointF(50, 50), Qt::RightButton, Qt::RightButton);
    mouse(QEvent::MouseMove, QPointF(70, 70), Qt::NoButton, Qt::RightButton);
    mouse(QEvent::MouseButtonRelease, QPointF(70, 70), Qt::RightButton, Qt::NoButton);
    QCOMPARE(gui->pos(), QPoint(100, 100));

    mouse(QEvent::MouseButtonPress, QPointF(50, 50), Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(gui->cursor().shape(), Qt::OpenHandCursor);
    // No button is held in this event, so it must not move the window although a press came before
    // it.
    mouse(QEvent::MouseMove, QPointF(60, 55), Qt::NoButton, Qt::NoButton);
    QCOMPARE(gui->pos(), QPoint(100, 100));
    mouse(QEvent::MouseMove, QPointF(60, 55), Qt::NoButton, Qt::LeftButton);
    // Local to the window's new place: the first move took it to (110, 105), so this point is
    // (180, 145) on the screen. Less the grip at (50, 50) that gives (130, 95).
    mouse(QEvent::MouseMove, QPointF(70, 40), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(gui->pos(), QPoint(130, 95));
    QCOMPARE(readSettings(), QByteArray()); // nothing written while the drag goes on

    // Released at the very point it was gripped by, so the release itself calls for no further
    // movement.
    mouse(QEvent::MouseButtonRelease, QPointF(50, 50), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(gui->cursor().shape(), Qt::ArrowCursor);
    {
        // The block ends this object before writeSettings() replaces the file by hand.
        SettingsFile coord(QStringLiteral("coord"));
        QCOMPARE(coord.value("x").toInt(), 130);
        QCOMPARE(coord.value("y").toInt(), 95);
    }

    // A release that ends no drag writes nothing.
    writeSettings("[coord]\nx=1\ny=2\n");
    // The window still stands at (130, 95), so a wrong write would show as other numbers than 1
    // and 2.
    mouse(QEvent::MouseButtonRelease, QPointF(50, 50), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(readSettings(), QByteArray("[coord]\nx=1\ny=2\n"));
}

void TestAgentGUI::closeRequestHidesTheWindowInTheTray()
{
    createWindow(true);
    emit tray->signalShow();
    QVERIFY(gui->isVisible());
    QSignalSpy closed(gui.get(), &AgentGUI::signalClose);
    // close() returns false when the close event is ignored. The window is hidden all the same,
    // but the program goes on in the tray.
    QVERIFY(!gui->close()); // refused
    QCOMPARE(closed.count(), 1);
    QVERIFY(!gui->isVisible());
    // With the window hidden, the first menu entry offers to open it again.
    QCOMPARE(tray->contextMenu()->actions().value(0)->text(), QStringLiteral("Развернуть окно"));
}

void TestAgentGUI::theWindowComesBackWhereItWasLeft()
{
    createWindow(true);
    QList<QPoint> shownAt; // where the window is at each show: the window manager takes the place from the map
    // A filter sees the Show event at the moment of showing. Checking pos() afterwards could not
    // tell a window placed before it was shown from one that jumped there later.
    struct ShowWatch : QObject
    {
        QList<QPoint> *shownAt;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Show)
                shownAt->append(static_cast<QWidget *>(watched)->geometry().topLeft());
            // False lets the event go on to the window.
            return false;
        }
    } watch;
    watch.shownAt = &shownAt;
    gui->installEventFilter(&watch);
    // Written after the window was built: the saved place has to be read when the window is shown,
    // not only at construction.
    writeSettings("[coord]\nx=120\ny=80\n");
    emit tray->signalShow();
    // Placed by the window manager, or moved there with its keys: not a drag of the program's own.
    gui->move(260, 140);
    emit gui->signalClose();
    QVERIFY(!gui->isVisible());
    {
        // Hiding has stored the place, though no drag took place.
        SettingsFile coord(QStringLiteral("coord"));
        QCOMPARE(coord.value("x").toInt(), 260);
        QCOMPARE(coord.value("y").toInt(), 140);
    }
    gui->move(0, 0); // a window manager's own idea while it is withdrawn
    emit tray->signalShow();
    QCOMPARE(gui->pos(), QPoint(260, 140));
    // Exactly two shows, each already at its final place; the move to (0, 0) in between left no
    // trace.
    QCOMPARE(shownAt, QList<QPoint>({QPoint(120, 80), QPoint(260, 140)}));
}

void TestAgentGUI::connections_data()
{
    // Steps: "send:TEXT" from the service, "page:N" shows page N, "click:NAME" clicks a button of the page shown.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("sent"); // what the service receives
    QTest::addColumn<int>("expectedPage");
    QTest::addColumn<bool>("expectedVisible");
    const QString versions = QStringLiteral("send:VERSIONS|0.1.0|0.2.0|1");
    QTest::newRow("signed in: cabinet, then LOGIN")
        << QStringList{"send:STATUSCHECKUID|1"} << QStringList{"LOGIN"} << 2 << false;
    QTest::newRow("device refused: LOGOUT, sign-in shown")
        << QStringList{"send:STATUSCHECKUID|0"} << QStringList{"LOGOUT"} << 1 << true;
    QTest::newRow("cabinet's sign-out") << QStringList{"page:2", "click:tb_logout"} << QStringList{"LOGOUT"} << 1
                                        << true;
    QTest::newRow("cabinet's update check")
        << QStringList{"page:2", "click:tb_update"} << QStringList{"GETVERSION"} << 2 << true;
    QTest::newRow("no network: alert page, not raised")
        << QStringList{"send:STATUSCHECKNETWORK|1"} << QStringList() << 0 << false;
    QTest::newRow("network back: sign-in, not raised")
        << QStringList{"send:STATUSCHECKNETWORK|2", "send:STATUSCHECKNETWORK|0"} << QStringList() << 1 << false;
    QTest::newRow("offered version raises the update page") << QStringList{versions} << QStringList() << 3 << true;
    // The same button, pb_update, starts the download, stops it while it runs, installs once it
    // has succeeded and starts anew after a failure. The rows up to the failed download cover
    // these four meanings.
    QTest::newRow("update, then stop") << QStringList{versions, "click:pb_update", "send:PERCENT|40", "click:pb_update"}
                                       << QStringList{"UPDATE", "CANCELDOWNLOAD"} << 3 << true;
    QTest::newRow("downloaded, install") << QStringList{versions, "click:pb_update", "send:DOWNLOADEDSUCCESS",
                                                        "click:pb_update"}
                                         << QStringList{"UPDATE", "COMPLETEUPDATE"} << 3 << true;
    QTest::newRow("failed download: offered again")
        << QStringList{versions, "click:pb_update", "send:DOWNLOADEDWRONG", "click:pb_update"}
        << QStringList{"UPDATE", "UPDATE"} << 3 << true;
    QTest::newRow("remind later, never shown before: hidden")
        << QStringList{versions, "click:pb_remind"} << QStringList() << 3 << false;
    // Closing hides the window but leaves its page as it was, so the expected page is the one the
    // row started on.
    for (int index = 0; index < 4; ++index)
        QTest::newRow(qPrintable(QStringLiteral("close button of page %1").arg(index)))
            << QStringList{QStringLiteral("page:%1").arg(index), "click:tb_close"} << QStringList() << index << false;
}

void TestAgentGUI::connections()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, sent);
    QFETCH(int, expectedPage);
    QFETCH(bool, expectedVisible);
    createWindow(true);
    for (const QString &step : steps) {
        // Everything after the first colon, so a message text may itself contain colons.
        const QString argument = step.section(QLatin1Char(':'), 1);
        if (step.startsWith(QLatin1String("send:"))) {
            sendFromService(argument);
        } else if (step.startsWith(QLatin1String("page:"))) {
            gui->show();
            switch (argument.toInt()) {
            case 0:
                gui->slotGoAlert();
                break;
            case 1:
                gui->slotGoAuthorization();
                break;
            case 2:
                gui->slotGoCabinet();
                break;
            default:
                // slotGoUpdate() does nothing in the idle state, so a version has to be on offer
                // before page 3 can be reached.
                checkerVersion->setStatus(CheckerVersion::NewVersion);
                gui->slotGoUpdate(true);
            }
        } else {
            // Searched in the current page only, since several pages have a button of the same
            // name, such as tb_close.
            auto *button = stack->currentWidget()->findChild<QAbstractButton *>(argument);
            QVERIFY2(button, qPrintable(argument));
            button->click();
        }
    }
    QStringList received;
    // The macro evaluates its first argument again and again, so messages that arrive in pieces
    // add up in received.
    QTRY_COMPARE((received += receivedByService()), sent);
    // A row that expects no message passes the line above at once. This pause gives a surplus
    // message time to arrive and fail the next check.
    QTest::qWait(100);
    QCOMPARE(received + receivedByService(), sent);
    QCOMPARE(page(), expectedPage);
    QCOMPARE(gui->isVisible(), expectedVisible);
    QCOMPARE(gui->size(), stack->currentWidget()->size());
}

void TestAgentGUI::withoutATrayTheWindowStandsInForTheIcon()
{
    // Before createWindow(), so that the window finds no tray from the start.
    trayPresent = false;
    writeSettings("[coord]\nx=120\ny=80\n");
    createWindow(true);
    // Shown at the connection, where it was left, on the page a click on the icon would show.
    QTRY_VERIFY(gui->isVisible());
    QCOMPARE(gui->pos(), QPoint(120, 80));
    QCOMPARE(page(), 1);

    // Closing minimizes: the window list can bring it back; the icon's texts stay as they were.
    QVERIFY(!gui->close());
    // Qt counts a minimized window as visible, so both states are checked.
    QVERIFY(gui->isVisible());
    QVERIFY(gui->isMinimized());
    QCOMPARE(tray->contextMenu()->actions().value(0)->text(), QStringLiteral("Развернуть окно"));

    // A tray comes: closing hides into it again.
    trayPresent = true;
    // Called directly, so the watch takes in the changed flag at once.
    gui->findChild<TrayWatch *>()->slotPoll();
    gui->showNormal();
    QVERIFY(!gui->close());
    QVERIFY(!gui->isVisible());
}

void TestAgentGUI::aTrayThatGoesLeavesTheWindowInTheWindowList()
{
    createWindow(true);
    // Without the pause, the check that the window stays hidden could pass merely because the
    // connection had not been handled yet.
    QTest::qWait(50); // the connection's own handling
    QVERIFY(!gui->isVisible());
    trayPresent = false;
    gui->findChild<TrayWatch *>()->slotPoll();
    QVERIFY(gui->isVisible());
    // Minimized rather than opened: it can be reached from the window list without covering the
    // user's work.
    QVERIFY(gui->isMinimized());
    QCOMPARE(page(), 1);
}

void TestAgentGUI::secondStartBringsTheWindowForward_data()
{
    QTest::addColumn<bool>("withTray");
    QTest::addColumn<QString>("before"); // hidden, minimized, cabinet (shown on the cabinet page)
    QTest::addColumn<int>("expectedPage");
    QTest::newRow("tray, hidden: shown as by a click") << true << "hidden" << 1;
    QTest::newRow("tray, on the cabinet: the page stays") << true << "cabinet" << 2;
    QTest::newRow("no tray, minimized: restored") << false << "minimized" << 1;
    QTest::newRow("no tray, minimized on the cabinet: restored, the page stays") << false << "minimized cabinet" << 2;
}

void TestAgentGUI::secondStartBringsTheWindowForward()
{
    QFETCH(bool, withTray);
    QFETCH(QString, before);
    QFETCH(int, expectedPage);
    trayPresent = withTray;
    createWindow(true);
    // The common starting point: with a tray the window waits hidden, without one the connection
    // shows it.
    QTRY_COMPARE(gui->isVisible(), !withTray);
    // "minimized cabinet" matches both this test and the next, while plain "cabinet" goes to the
    // other branch and "hidden" needs no step.
    if (before.startsWith(QLatin1String("minimized"))) {
        if (before.endsWith(QLatin1String("cabinet")))
            gui->slotGoCabinet();
        gui->showMinimized();
    } else if (before == QLatin1String("cabinet")) {
        emit tray->signalShow();
        gui->slotGoCabinet();
    }
    QVERIFY(SecondStart::askRunning(strSecondStart));
    // The request reaches the window through the event loop, hence the wait. isVisible() alone
    // would also accept a minimized window.
    QTRY_VERIFY(gui->isVisible() && !gui->isMinimized());
    QCOMPARE(page(), expectedPage);
}

void TestAgentGUI::alertComingAndGoingKeepsWhatWasTyped_data()
{
    QTest::addColumn<bool>("pin");
    QTest::addColumn<bool>("signedOut"); // meanwhile, by the cabinet or the service
    QTest::newRow("login screen") << false << false;
    QTest::newRow("PIN screen") << true << false;
    QTest::newRow("a sign-out meanwhile: the login screen anew") << true << true;
}

void TestAgentGUI::alertComingAndGoingKeepsWhatWasTyped()
{
    QFETCH(bool, pin);
    QFETCH(bool, signedOut);
    // With this record in the settings the sign-in page opens on its PIN screen; without it, on
    // the login screen.
    if (pin) // a stored sign-in: the PIN is asked
        writeSettings("[user]\nmp=@ByteArray(record)\nuserdata=@ByteArray(sealed)\n");
    createWindow(true);
    emit tray->signalShow();
    QVERIFY(gui->isVisible());
    // Keyboard focus is only given in the active window, and the focus checks below depend on it.
    QApplication::setActiveWindow(gui.get());
    QVERIFY(QTest::qWaitForWindowActive(gui.get()));
    const QStringList names = pin ? QStringList{"cle_masterPass"} : QStringList{"cle_login", "cle_pass"};
    const QStringList texts = pin ? QStringList{"47"} : QStringList{"ivan@example.test", "pa"};
    for (int i = 0; i < names.size(); ++i) {
        auto *field = gui->findChild<QLineEdit *>(names.at(i));
        QTest::mouseClick(field, Qt::LeftButton);
        QTRY_VERIFY(field->hasFocus());
        // Keys go to whichever widget has the focus, as a real keyboard's would, so misplaced
        // focus shows up as missing text.
        QTest::keyClicks(QApplication::focusWidget(), texts.at(i));
    }

    // A short outage while the user types: the keys go on, and none presses a button of the alert page.
    QSignalSpy closes(gui.get(), &AgentGUI::signalClose);
    sendFromService(QStringLiteral("STATUSCHECKNETWORK|1"));
    QCOMPARE(page(), 0);
    // Keys that could press a button holding the focus; on the alert page that might close the
    // window under a typing user.
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
        QTest::keyClick(gui.get(), key);
    QVERIFY(gui->focusWidget() == nullptr || !qobject_cast<QAbstractButton *>(gui->focusWidget()));
    QCOMPARE(closes.count(), 0);
    QVERIFY(gui->isVisible());
    // Emitted while the alert page is up, so the sign-in page has to be reset out of view.
    if (signedOut)
        emit gui->findChild<Authorization *>()->signalLogout();

    sendFromService(QStringLiteral("STATUSCHECKNETWORK|0"));
    QCOMPARE(page(), 1);
    if (signedOut) {
        // Index 0 is the login screen, even though the row began on the PIN screen.
        QCOMPARE(gui->findChild<Authorization *>()->findChild<QStackedWidget *>()->currentIndex(), 0);
        QCOMPARE(gui->findChild<QLineEdit *>("cle_login")->text(), QString());
        return;
    }
    for (int i = 0; i < names.size(); ++i) {
        auto *field = gui->findChild<QLineEdit *>(names.at(i));
        QCOMPARE(field->text(), texts.at(i));
        // The caption of a field that holds text stays above it.
        auto *caption = field->parentWidget()->findChild<QLabel *>(QString(names.at(i)).replace("cle_", "cl_"));
        QCOMPARE(caption->geometry(), QRect(16, 8, 192, 16));
    }
    // The keyboard is back where the user left it.
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), names.last());
    QTest::keyClicks(QApplication::focusWidget(), "x");
    // The letter is added at the end, "pa" becoming "pax", so the cursor is back too and the old
    // text was not selected, which would have replaced it.
    QCOMPARE(gui->findChild<QLineEdit *>(names.last())->text(), texts.last() + "x");
}

void TestAgentGUI::updateCheckWithoutAnAnswerEnds()
{
    createWindow(true);
    // In milliseconds, set before the first click so that no check runs with the normal, longer
    // wait.
    checkerVersion->setVersionCheckTimeout(300);
    gui->show();
    gui->slotGoCabinet();
    auto *gear = stack->currentWidget()->findChild<QToolButton *>("tb_update");
    auto *spinner = stack->currentWidget()->findChild<QLabel *>("l_update");
    QVERIFY(gear && spinner);
    QCOMPARE(gear->toolTip(), QStringLiteral("Проверить обновление"));
    // The second round proves that a check that timed out can be started again and ends the same
    // way.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        gear->click();
        QVERIFY(spinner->isVisible());
        QStringList received;
        QTRY_COMPARE((received += receivedByService()), QStringList{"GETVERSION"});
        // The service never answers: the spinner goes, and the gear says why it is back.
        QTRY_VERIFY(!spinner->isVisible());
        QCOMPARE(gear->toolTip(),
                 QStringLiteral("Не удалось проверить обновление, нажмите, чтобы попробовать ещё раз"));
    }
    // An answer in time ends the check as before.
    gear->click();
    QVERIFY(spinner->isVisible());
    // Both versions are the running one, so nothing newer is offered and the cabinet stays on
    // view.
    sendFromService(QStringLiteral("VERSIONS|") + strVersion + QStringLiteral("|") + strVersion + QStringLiteral("|0"));
    QVERIFY(!spinner->isVisible());
    QCOMPARE(gear->toolTip(), QStringLiteral("Проверить обновление"));
    // Longer than the 300 ms timeout: a timer still running after the answer would fire here and
    // change the tooltip to the failure text.
    QTest::qWait(500);
    QCOMPARE(gear->toolTip(), QStringLiteral("Проверить обновление"));
}

// Builds a QApplication, which the widgets need, and runs the slots.
QTEST_MAIN(TestAgentGUI)
#include "tst_agentgui.moc"
