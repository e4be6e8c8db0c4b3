#include "browser.h"
#include "cabinetaddress.h"
#include "cabinetengine.h"
#include "cabinetengineloader.h"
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
    QByteArray redirectAway;             // where "/cabinet/away" sends the client
    QHash<QByteArray, QByteArray> pages; // bodies of paths other than the small page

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
        const QByteArray body = pages.value(request.path, "<html><body>cabinet</body></html>");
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

// What the browser logs, for the refusals' lines.
QStringList logged;
QtMessageHandler previousHandler = nullptr;
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    logged.append(message);
    previousHandler(type, context, message);
}

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(13, 13).toImage();
}

} // namespace

// Engines as the loader meets them: one of this interface, and one of a module built from another.
class ThisInterface : public CabinetEngine
{
    Q_OBJECT

public:
    QWidget *view() const override { return nullptr; }
    void prepare() override {}
    void discard() override {}
    bool isDiscarded() const override { return true; }
    void load(const QUrl &, const QByteArray &) override {}
    void setBlank() override {}
    void reload() override {}
    void stop() override {}
    void deleteAllCookies() override {}

signals:
    void somethingOfItsOwn();
};

class AnotherInterface : public QObject
{
    Q_OBJECT

signals:
    void urlChanged(const QUrl &url);
    void loadFinished(bool ok); // where this interface has loadProgress(int)
    void loadProgress(int value);
    void cabinetNavigation(const QUrl &url);
    void outsideNavigation(const QUrl &url);
    void refused(const QString &kind, const QString &origin);
};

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
    void allowedRequests_data();
    void allowedRequests();
    void refusalsNameTheOriginOnly_data();
    void refusalsNameTheOriginOnly();
    void engineOfAnotherInterfaceIsRefused();
    void pageReachesOnlyTheAllowedOrigins();
    void pageDiscardedAndMadeAgain();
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
    CabinetServer extra; // an origin of the cabinet's own besides the cabinet's
    QString cabinet;
    QString extraOrigin;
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
    QVERIFY(extra.listen(QHostAddress::LocalHost));
    extraOrigin = QStringLiteral("http://127.0.0.1:%1").arg(extra.serverPort());
    previousHandler = qInstallMessageHandler(recordMessage);
}

void TestBrowser::init()
{
    server.requests.clear();
    browser = std::make_unique<Browser>(nullptr, QStringLiteral("Агент"), cabinet, QStringList{extraOrigin});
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

void TestBrowser::allowedRequests_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("resource");
    QTest::addColumn<bool>("allowed");
    const int frame = int(cabinet::Resource::Frame), image = int(cabinet::Resource::Image),
              other = int(cabinet::Resource::Other);
    QTest::newRow("the cabinet's origin") << "https://cloud.test/static/app.js" << other << true;
    QTest::newRow("its default port written out") << "https://cloud.test:443/a" << other << true;
    QTest::newRow("the letter case of the host") << "https://CLOUD.test/a" << frame << true;
    QTest::newRow("an extra origin") << "https://static.cloud.test/a.css" << other << true;
    QTest::newRow("an extra origin with its port") << "https://media.test:8443/v.mp4" << other << true;
    QTest::newRow("the cabinet's host, another port") << "https://cloud.test:8443/a" << frame << false;
    QTest::newRow("the cabinet's host over http") << "http://cloud.test/a" << image << false;
    QTest::newRow("an http extra beside an https cabinet") << "http://plain.test/a" << other << false;
    QTest::newRow("another site") << "https://ads.test/frame" << frame << false;
    QTest::newRow("user info before another host") << "https://cloud.test@ads.test/" << frame << false;
    QTest::newRow("a WebSocket of the cabinet") << "wss://cloud.test/socket" << other << true;
    QTest::newRow("a plain WebSocket") << "ws://cloud.test/socket" << other << false;
    QTest::newRow("a WebSocket elsewhere") << "wss://ads.test/socket" << other << false;
    QTest::newRow("data: as an image") << "data:image/gif;base64,R0lGODlhAQABAAAAACw=" << image << true;
    QTest::newRow("data: as a frame") << "data:text/html,<script>alert(1)</script>" << frame << false;
    QTest::newRow("data: as a script") << "data:text/javascript,alert(1)" << other << false;
    QTest::newRow("blob: of the cabinet") << "blob:https://cloud.test/0c2e-11" << frame << true;
    QTest::newRow("blob: of another origin") << "blob:https://ads.test/0c2e-11" << frame << false;
    QTest::newRow("about:blank as a frame") << "about:blank" << frame << true;
    QTest::newRow("about:srcdoc as a frame") << "about:srcdoc" << frame << true;
    QTest::newRow("about:blank as a script") << "about:blank" << other << false;
    QTest::newRow("file:") << "file:///etc/shadow" << frame << false;
    QTest::newRow("view-source:") << "view-source:https://cloud.test/cabinet/" << frame << false;
    QTest::newRow("an unknown scheme") << "somescheme:run" << frame << false;
}

void TestBrowser::allowedRequests()
{
    QFETCH(QString, address);
    QFETCH(int, resource);
    QFETCH(bool, allowed);
    const QStringList origins =
        cabinet::allowedOrigins(QStringLiteral("https://cloud.test/cabinet/"),
                                {QStringLiteral("https://static.cloud.test"), QStringLiteral("https://media.test:8443"),
                                 QStringLiteral("http://plain.test"), QStringLiteral("not an origin")});
    QCOMPARE(cabinet::isAllowed(QUrl(address), origins, cabinet::Resource(resource)), allowed);
}

void TestBrowser::refusalsNameTheOriginOnly_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("named");
    QTest::newRow("path and query") << "https://ads.test/track?session=s1#x"
                                    << "https://ads.test:443";
    QTest::newRow("user info") << "https://user:secret@ads.test:8443/a"
                               << "https://ads.test:8443";
    QTest::newRow("a WebSocket") << "wss://ads.test/socket?token=1"
                                 << "https://ads.test:443";
    QTest::newRow("data:") << "data:text/html,secret"
                           << "data:";
    QTest::newRow("blob:") << "blob:https://ads.test/0c2e-11"
                           << "blob:https://ads.test:443";
    QTest::newRow("file:") << "file:///root/secret"
                           << "file:";
}

void TestBrowser::refusalsNameTheOriginOnly()
{
    QFETCH(QString, address);
    QFETCH(QString, named);
    QCOMPARE(cabinet::logOrigin(QUrl(address)), named);
}

void TestBrowser::engineOfAnotherInterfaceIsRefused()
{
    QVERIFY(cabinet::hasInterface(ThisInterface::staticMetaObject, CabinetEngine::staticMetaObject));
    // Same names, another order: connected by member pointers, loadFinished would reach the progress bar.
    QVERIFY(!cabinet::hasInterface(AnotherInterface::staticMetaObject, CabinetEngine::staticMetaObject));
    // A module from before the interface had signals of its own.
    QVERIFY(!cabinet::hasInterface(QObject::staticMetaObject, CabinetEngine::staticMetaObject));
}

void TestBrowser::pageReachesOnlyTheAllowedOrigins()
{
    const QByteArray far = "http://127.0.0.1:" + QByteArray::number(elsewhere.serverPort());
    const QByteArray own = extraOrigin.toLatin1();
    server.pages["/cabinet/mixed"] = "<html><body><iframe src='" + far + "/frame'></iframe><img src='" + far +
                                     "/image.png'><script src='" + far + "/script.js'></script><iframe src='" + own +
                                     "/frame'></iframe><img src='" + own +
                                     "/image.png'>"
                                     "<script>fetch('" +
                                     far + "/fetch', {mode: 'no-cors'});</script></body></html>";
    openLoaded();
    logged.clear();
    loadPage(QStringLiteral("mixed"));
    QTRY_COMPARE_WITH_TIMEOUT(extra.requests.size(), 2, 30000); // the frame and the image
    loadPage(QStringLiteral("mixed"));
    QTRY_COMPARE_WITH_TIMEOUT(extra.requests.size(), 4, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!logged.filter(QStringLiteral("REFUSED xhr")).isEmpty(), 30000);
    QVERIFY(elsewhere.requests.isEmpty());
    // Each kind once for the far origin, although the page asked twice; never its paths. (WebSockets, which the
    // engine's network refuses, are the end-to-end test's: on loopback, as here, that lock is off.)
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(elsewhere.serverPort());
    for (const QString &kind :
         {QStringLiteral("frame navigation"), QStringLiteral("image"), QStringLiteral("script"), QStringLiteral("xhr")})
        QCOMPARE(logged.filter(QStringLiteral("REFUSED ") + kind + QStringLiteral(": ") + origin).size(), 1);
    QVERIFY(logged.filter(QStringLiteral("/frame")).isEmpty());
    QVERIFY(logged.filter(QStringLiteral("/script.js")).isEmpty());
}

void TestBrowser::pageDiscardedAndMadeAgain()
{
    // Made ready only while its window shows, with nothing asked for.
    browser->hide();
    browser->slotPrepare();
    QVERIFY(!view());
    browser->show();
    browser->slotPrepare();
    QVERIFY(view());
    QTest::qWait(500);
    QVERIFY(server.requests.isEmpty());

    openLoaded();
    browser->slotDiscard();
    QVERIFY(browser->isDiscarded());
    QVERIFY(!view());
    // A live page stays as it is when the update screen hands back; a discarded one opens the start page again,
    // with the header and the cookie the profile kept.
    int starts = server.cabinetStarts().size();
    browser->slotReopen();
    QVERIFY(view());
    // Watched from the start: the page may finish while the server's side is waited for.
    QSignalSpy loaded(view(), &QWebEngineView::loadFinished);
    QTRY_COMPARE_WITH_TIMEOUT(server.cabinetStarts().size(), starts + 1, 30000);
    QCOMPARE(server.cabinetStarts().last().authorization, "Basic " + userdata.toLatin1());
    QCOMPARE(server.cabinetStarts().last().cookie, QByteArray("session=s1"));
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
    starts = server.cabinetStarts().size();
    browser->slotReopen();
    QTest::qWait(500);
    QCOMPARE(server.cabinetStarts().size(), starts);
    QVERIFY(view()->page()->settings()->unknownUrlSchemePolicy() == QWebEngineSettings::DisallowUnknownUrlSchemes);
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
