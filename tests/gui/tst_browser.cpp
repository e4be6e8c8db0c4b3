#include "browser.h"
#include "cabinetaddress.h"
#include "sandboxguard.h"

#include <QLabel>
#include <QMovie>
#include <QProgressBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtTest>

#include <memory>

namespace {

// A cabinet on loopback: every page answers 200 with a small page, the start page with a persistent session
// cookie too; each
// request is recorded with its path, Authorization and Cookie headers.
class CabinetServer : public QTcpServer
{
public:
    struct Request
    {
        QByteArray path;
        QByteArray authorization;
        QByteArray cookie;
    };
    QList<Request> requests;
    QByteArray redirectAway; // where "/cabinet/away" sends the client

    CabinetServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QList<Request> cabinetStarts() const
    {
        QList<Request> starts;
        for (const Request &r : requests)
            if (r.path == "/cabinet/")
                starts.append(r);
        return starts;
    }

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = pending[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.clear();
        Request request;
        request.path = lines.value(0).split(' ').value(1);
        for (const QByteArray &line : lines.mid(1)) {
            const int colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "authorization")
                request.authorization = value;
            else if (name == "cookie")
                request.cookie = value;
        }
        if (request.path != "/favicon.ico")
            requests.append(request);
        if (request.path == "/cabinet/away") {
            socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirectAway +
                          "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            socket->disconnectFromHost();
            pending.remove(socket);
            return;
        }
        const QByteArray body = "<html><body>cabinet</body></html>";
        const QByteArray cookie =
            request.path == "/cabinet/" ? "Set-Cookie: session=s1; Max-Age=3600; Path=/\r\n" : QByteArray();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + cookie +
                      "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
        pending.remove(socket);
    }

    QHash<QTcpSocket *, QByteArray> pending;
};

const QString userdata = QStringLiteral("aXZhbkBleGFtcGxlLnRlc3Q6c2VjcmV0");

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(13, 13).toImage();
}

} // namespace

// The cabinet page with the real engine (offscreen, software rendering) against a cabinet on loopback; the
// view's own signals are driven by the test where the state table needs an event a real page does not give
// on demand.
class TestBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void insideTheCabinet_data();
    void insideTheCabinet();
    void viewComesOnlyWithTheFirstOpening();
    void firstOpeningCarriesTheHeaderThenTheCookie();
    void stateTable_data();
    void stateTable();
    void outsideNavigationsAreNeverSent();
    void refreshStopHasExactlyOneRole();
    void signOutDeletesTheCookies();
    void updateIndicator_data();
    void updateIndicator();

private:
    void openLoaded();
    CabinetServer::Request loadPage(const QString &path);
    QWebEngineView *view() const { return browser->findChild<QWebEngineView *>(QStringLiteral("wev_mobileBrowser")); }
    QToolButton *button(const char *name) const { return browser->findChild<QToolButton *>(QLatin1String(name)); }

    QTemporaryDir home;
    CabinetServer server;
    CabinetServer elsewhere;
    QString cabinet;
    std::unique_ptr<Browser> browser;
};

void TestBrowser::initTestCase()
{
    REQUIRE_SANDBOX(); // the engine runs as root only with its own sandbox off
    // The engine's profile (cookies included) lives under HOME: a private one, read before the first view.
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toLocal8Bit());
    QVERIFY(server.listen(QHostAddress::LocalHost));
    cabinet = QStringLiteral("http://127.0.0.1:%1/cabinet/").arg(server.serverPort());
    QVERIFY(elsewhere.listen(QHostAddress::LocalHost));
    server.redirectAway = "http://127.0.0.1:" + QByteArray::number(elsewhere.serverPort()) + "/landing";
}

void TestBrowser::init()
{
    server.requests.clear();
    browser = std::make_unique<Browser>(nullptr, QStringLiteral("Агент"), cabinet);
    browser->setUserData(userdata);
    browser->show();
}

void TestBrowser::cleanup()
{
    browser.reset();
}

void TestBrowser::insideTheCabinet_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("inside");
    const QString start = QStringLiteral("https://cloud.test/cabinet/");
    QTest::newRow("the start page") << start << true;
    QTest::newRow("a page below it") << start + "settings/profile?id=7#top" << true;
    QTest::newRow("the origin's start page") << "https://cloud.test/" << false;
    QTest::newRow("the cabinet without its slash") << "https://cloud.test/cabinet" << false;
    QTest::newRow("the cabinet only in the query") << "https://files.test/?next=https://cloud.test/cabinet/" << false;
    QTest::newRow("another letter case") << "https://cloud.test/Cabinet/" << false;
    QTest::newRow("another scheme") << "http://cloud.test/cabinet/" << false;
    QTest::newRow("a longer host") << "https://cloud.test.example/cabinet/" << false;
    QTest::newRow("user info before the host") << "https://cloud.test@evil.test/cabinet/" << false;
}

void TestBrowser::insideTheCabinet()
{
    QFETCH(QString, address);
    QFETCH(bool, inside);
    QCOMPARE(cabinet::isInside(QUrl(address), QStringLiteral("https://cloud.test/cabinet/")), inside);
}

void TestBrowser::viewComesOnlyWithTheFirstOpening()
{
    QVERIFY(!view());
    QVERIFY(browser->findChild<QLabel *>(QStringLiteral("l_update"))->isHidden());
    browser->slotShow();
    QWebEngineView *created = view();
    QVERIFY(created);
    QCOMPARE(created->geometry(), QRect(0, 138, 950, 480));
    QCOMPARE(created->zoomFactor(), 1.0);
    QVERIFY(!created->page()->settings()->testAttribute(QWebEngineSettings::ShowScrollBars));
    QCOMPARE(created->contextMenuPolicy(), Qt::NoContextMenu);
    browser->slotShow();
    QCOMPARE(view(), created);
}

void TestBrowser::openLoaded()
{
    QSignalSpy finished(browser.get(), &Browser::signalLogout);
    browser->slotShow();
    QVERIFY(view());
    QSignalSpy loaded(view(), &QWebEngineView::loadFinished);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && loaded.last().value(0).toBool(), 60000);
    QVERIFY(!browser->isLoadingCabinet());
    QCOMPARE(finished.count(), 0);
}

CabinetServer::Request TestBrowser::loadPage(const QString &path)
{
    QSignalSpy loaded(view(), &QWebEngineView::loadFinished);
    view()->load(QUrl(cabinet + path));
    if (!loaded.wait(30000) || server.requests.isEmpty())
        return {};
    return server.requests.last();
}

void TestBrowser::firstOpeningCarriesTheHeaderThenTheCookie()
{
    openLoaded();
    QCOMPARE(server.cabinetStarts().size(), 1);
    QCOMPARE(server.cabinetStarts()[0].authorization, "Basic " + userdata.toLatin1());
    // The next page of the cabinet goes with the cookie alone.
    const CabinetServer::Request next = loadPage(QStringLiteral("page"));
    QCOMPARE(next.path, QByteArray("/cabinet/page"));
    QCOMPARE(next.authorization, QByteArray());
    QCOMPARE(next.cookie, QByteArray("session=s1"));
}

void TestBrowser::stateTable_data()
{
    QTest::addColumn<bool>("loading");
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("loadingAfter");
    QTest::addColumn<bool>("logout");
    QTest::addColumn<bool>("reloaded");

    QTest::newRow("address inside sets") << false << "inside" << true << false << false;
    QTest::newRow("load finished clears") << true << "finished" << false << false << false;
    QTest::newRow("failed load changes nothing") << true << "failed" << true << false << false;
    QTest::newRow("stop clears") << true << "stop" << false << false << false;
    QTest::newRow("outside, loaded page: back to the start") << false << "outside" << false << false << true;
    QTest::newRow("outside during a cabinet navigation: sign-out") << true << "outside" << false << true << false;
    QTest::newRow("a new opening during a navigation: sign-out") << true << "show" << false << true << false;
    QTest::newRow("a new opening of a loaded page") << false << "show" << false << false << true;
    QTest::newRow("home during a navigation reloads") << true << "home" << false << false << true;
}

void TestBrowser::stateTable()
{
    QFETCH(bool, loading);
    QFETCH(QString, event);
    QFETCH(bool, loadingAfter);
    QFETCH(bool, logout);
    QFETCH(bool, reloaded);

    openLoaded();
    QWebEngineView *v = view();
    if (loading)
        emit v->urlChanged(QUrl(cabinet + "slow"));
    QCOMPARE(browser->isLoadingCabinet(), loading);
    const int starts = server.cabinetStarts().size();
    QSignalSpy logouts(browser.get(), &Browser::signalLogout);

    if (event == "inside")
        emit v->urlChanged(QUrl(cabinet + "page"));
    else if (event == "finished")
        emit v->loadFinished(true);
    else if (event == "failed")
        emit v->loadFinished(false);
    else if (event == "stop")
        QVERIFY(QMetaObject::invokeMethod(browser.get(), "slotStop"));
    else if (event == "outside")
        emit v->urlChanged(QUrl(QStringLiteral("http://files.test/")));
    else if (event == "show")
        browser->slotShow();
    else if (event == "home")
        button("tb_home")->click();

    QCOMPARE(logouts.count(), logout ? 1 : 0);
    if (reloaded) {
        // The start page again, with the header; that load then ends and clears the flag.
        QTRY_COMPARE_WITH_TIMEOUT(server.cabinetStarts().size(), starts + 1, 30000);
        QCOMPARE(server.cabinetStarts().last().authorization, "Basic " + userdata.toLatin1());
        QTRY_VERIFY_WITH_TIMEOUT(!browser->isLoadingCabinet(), 30000);
    } else {
        QCOMPARE(browser->isLoadingCabinet(), loadingAfter);
    }
    if (logout) {
        // The view leaves the outside address, so that the next one, even the same, is reported again.
        QTRY_COMPARE_WITH_TIMEOUT(v->url(), QUrl(QStringLiteral("about:blank")), 30000);
        QCOMPARE(logouts.count(), 1);
        QVERIFY(!browser->isLoadingCabinet());
    }
}

void TestBrowser::outsideNavigationsAreNeverSent()
{
    openLoaded();
    QSignalSpy logouts(browser.get(), &Browser::signalLogout);
    // From the loaded cabinet to another site: not asked, the start page again instead, still signed in.
    int starts = server.cabinetStarts().size();
    view()->load(QUrl(QString::fromLatin1(server.redirectAway)));
    QTRY_COMPARE_WITH_TIMEOUT(server.cabinetStarts().size(), starts + 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!browser->isLoadingCabinet(), 30000);
    QCOMPARE(logouts.count(), 0);

    // A cabinet address that redirects there: the redirect is not followed, and leaving the cabinet during a
    // cabinet navigation signs out.
    view()->load(QUrl(cabinet + "away"));
    QTRY_COMPARE_WITH_TIMEOUT(logouts.count(), 1, 30000);
    starts = server.cabinetStarts().size();
    browser->slotShow();
    QSignalSpy loaded(view(), &QWebEngineView::loadFinished);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && loaded.last().value(0).toBool(), 30000);
    // The finished load may be the sign-out's blank page, when the machine is busy: the start page comes after.
    QTRY_COMPARE_WITH_TIMEOUT(server.cabinetStarts().size(), starts + 1, 30000);
    QVERIFY(elsewhere.requests.isEmpty());
}

void TestBrowser::refreshStopHasExactlyOneRole()
{
    QToolButton *refreshStop = button("tb_refresh_stop");
    const QImage stop = iconImage(QIcon(QStringLiteral(":/browser/stop.png")));
    const QImage refresh = iconImage(QIcon(QStringLiteral(":/browser/refresh.png")));
    openLoaded();
    QCOMPARE(iconImage(refreshStop->icon()), refresh);
    // Reload role: one click reloads the page once and turns the button to stop.
    const int before = server.requests.size();
    refreshStop->click();
    QCOMPARE(iconImage(refreshStop->icon()), stop);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), before + 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(iconImage(refreshStop->icon()), refresh, 30000);
    // Several roles switched back and forth; a click in the stop role only stops.
    browser->slotShow();
    browser->slotShow();
    QCOMPARE(iconImage(refreshStop->icon()), stop);
    refreshStop->click();
    QCOMPARE(iconImage(refreshStop->icon()), refresh);
    QVERIFY(!browser->isLoadingCabinet());
}

void TestBrowser::signOutDeletesTheCookies()
{
    openLoaded();
    QCOMPARE(loadPage(QStringLiteral("page")).cookie, QByteArray("session=s1"));
    button("tb_logout")->click();
    // The deletion runs in the engine: a page loaded once it is done goes without the cookie.
    QTRY_VERIFY_WITH_TIMEOUT(loadPage(QStringLiteral("page?after")).cookie.isEmpty(), 30000);
}

void TestBrowser::updateIndicator_data()
{
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("image");
    QTest::newRow("no newer version") << false << ":/browser/checkerversion_false.png";
    QTest::newRow("a newer version") << true << ":/browser/checkerversion_true.png";
}

void TestBrowser::updateIndicator()
{
    QFETCH(bool, available);
    QFETCH(QString, image);
    QSignalSpy asked(browser.get(), &Browser::signalGetUpdate);
    auto *spinner = browser->findChild<QLabel *>(QStringLiteral("l_update"));
    QToolButton *update = button("tb_update");
    // The opposite image first, so that the answer visibly changes it.
    emit browser->signalNewVersion(!available);
    update->click();
    QCOMPARE(asked.count(), 1);
    QVERIFY(spinner->isVisible());
    QCOMPARE(spinner->movie()->state(), QMovie::Running);
    emit browser->signalNewVersion(available);
    QVERIFY(spinner->isHidden());
    QCOMPARE(spinner->movie()->state(), QMovie::NotRunning);
    QCOMPARE(update->icon().pixmap(21, 22).toImage(), QIcon(image).pixmap(21, 22).toImage());
    QVERIFY(!view()); // no engine for the header's buttons
}

QTEST_MAIN(TestBrowser)
#include "tst_browser.moc"
