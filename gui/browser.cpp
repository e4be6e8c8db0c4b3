#include "browser.h"

#include "cabinetaddress.h"
#include "cabinetengine.h"
#include "cabinetengineloader.h"
#include "ui_browser.h"

#include <QIcon>
#include <QLoggingCategory>
#include <QMovie>

Q_LOGGING_CATEGORY(browser, "BROWSER")

namespace {
const QString stopIcon = QStringLiteral(":/browser/stop.png");
const QString refreshIcon = QStringLiteral(":/browser/refresh.png");
// Where a sign-out leaves the view (CabinetEngine::setBlank): neither inside nor outside the cabinet.
const QUrl blankPage(QStringLiteral("about:blank"));
// Wider and taller than the other pages: the cabinet's web pages are made for it.
const QSize pageSize(950, 618);
} // namespace

Browser::Browser(QWidget *parent, QString title, QString cabinet, QStringList extraOrigins)
    : Page(parent), ui(std::make_unique<Ui::Browser>()), home(std::move(cabinet)),
      origins(cabinet::allowedOrigins(home, extraOrigins))
{
    setUpForm(*ui, title, pageSize, &Browser::signalClose);

    movie = new QMovie(QStringLiteral(":/browser/checkerversion_progress.gif"), QByteArray(), this);
    movie->setScaledSize(QSize(29, 29));
    ui->l_update->hide();
    ui->l_update->setMovie(movie);
    ui->l_update->setToolTip(tr("Проверка обновления..."));

    connect(ui->tb_home, &QToolButton::clicked, this, &Browser::slotShow);
    connect(ui->tb_logout, &QToolButton::clicked, this, &Browser::signalLogout);
    connect(ui->tb_update, &QToolButton::clicked, this, &Browser::slotGetUpdate);
    connect(this, &Browser::signalLogout, this, &Browser::slotLogout);
    connect(this, &Browser::signalNewVersion, this, &Browser::slotNewVersion);

    clock.start();
    summaryTimer.setSingleShot(true);
    connect(&summaryTimer, &QTimer::timeout, this, &Browser::writeRefusalSummaries);
}

// The engine, its view and page with it, goes before the profile they use, which the engine releases when the
// application ends.
Browser::~Browser()
{
    delete engine;
}

bool Browser::createView()
{
    engine = cabinet::createEngine(this, home, origins);
    if (!engine)
        return false;
    const QMetaObject::Connection connections[] = {
        connect(engine, &CabinetEngine::loadFinished, this, &Browser::slotLoadingFinished),
        connect(engine, &CabinetEngine::loadProgress, this, &Browser::slotSetValueProgressBar),
        connect(engine, &CabinetEngine::urlChanged, this, &Browser::slotChangedURL),
        connect(engine, &CabinetEngine::cabinetNavigation, this, &Browser::slotCabinetNavigation),
        // Handled as an address outside, once the engine's call returns.
        connect(engine, &CabinetEngine::outsideNavigation, this, &Browser::slotChangedURL, Qt::QueuedConnection),
        connect(engine, &CabinetEngine::refused, this, &Browser::logRefusal),
        connect(engine, &CabinetEngine::ended, this, &Browser::slotEngineEnded),
    };
    for (const QMetaObject::Connection &connection : connections) {
        if (!connection) {
            // Half connected, the page would show but miss a sign-out: better none at all.
            qCCritical(browser) << "CANNOT CONNECT THE WEB ENGINE: THE CABINET STAYS EMPTY";
            delete engine;
            engine = nullptr;
            return false;
        }
    }
    qCDebug(browser) << "VIEW CREATED";
    return true;
}

bool Browser::isDiscarded() const
{
    return !engine || engine->isDiscarded();
}

void Browser::slotPrepare()
{
    if (!window()->isVisible())
        return;
    if (!engine)
        createView();
    else
        engine->prepare();
}

void Browser::slotDiscard()
{
    if (!engine || engine->isDiscarded())
        return;
    engine->discard();
    slotEngineEnded();
    qCDebug(browser) << "PAGE DISCARDED";
}

void Browser::slotEngineEnded()
{
    loadingCabinet = false;
    ui->pbar_load->setValue(0);
    setReloadRole();
}

void Browser::slotReopen()
{
    if (engine && isDiscarded())
        slotShow();
}

void Browser::slotShow()
{
    if (sender() == ui->tb_home) {
        loadingCabinet = false;
    } else if (loadingCabinet) {
        // A cabinet navigation was under way and has been left: the user is signed out.
        qCDebug(browser) << "CABINET LEFT DURING ITS NAVIGATION";
        slotStop();
        // The signed-out page goes; and an outside address the view might rest on (a blocked request's error
        // page) would not be reported again, the engine reporting an address only when it changes.
        if (engine)
            engine->setBlank();
        emit signalLogout();
        return;
    }
    if (!engine && !createView())
        return;
    engine->load(QUrl(home), QByteArrayLiteral("Basic ") + userdata.toLocal8Bit());
    setStopRole();
}

void Browser::slotChangedURL(const QUrl &url)
{
    if (url == blankPage)
        return;
    if (cabinet::isInside(url, home)) {
        loadingCabinet = true;
        return;
    }
    logRefusal(QStringLiteral("page"), cabinet::logOrigin(url));
    engine->stop();
    slotShow();
}

void Browser::slotLoadingFinished(bool ok)
{
    if (!ok)
        return;
    loadingCabinet = false;
    ui->pbar_load->setValue(0);
    setReloadRole();
}

void Browser::slotLogout()
{
    // The cookies a former run kept on disk go too, even if the cabinet was not opened in this one.
    if (engine || createView())
        engine->deleteAllCookies();
}

void Browser::slotSetValueProgressBar(int value)
{
    ui->pbar_load->setValue(value);
}

void Browser::slotNewVersion(bool available)
{
    ui->tb_update->setIcon(QIcon(available ? QStringLiteral(":/browser/checkerversion_true.png")
                                           : QStringLiteral(":/browser/checkerversion_false.png")));
    ui->l_update->hide();
    movie->stop();
    ui->tb_update->setToolTip(available ? tr("Доступно обновление") : tr("Проверить обновление"));
}

void Browser::slotVersionCheckFailed()
{
    ui->l_update->hide();
    movie->stop();
    ui->tb_update->setToolTip(tr("Не удалось проверить обновление, нажмите, чтобы попробовать ещё раз"));
}

void Browser::slotGetUpdate()
{
    ui->l_update->show();
    ui->l_update->raise();
    movie->start();
    emit signalGetUpdate();
}

void Browser::slotStop()
{
    setReloadRole();
    if (engine)
        engine->stop();
    loadingCabinet = false;
}

void Browser::slotReload()
{
    setStopRole();
    if (engine)
        engine->reload();
}

void Browser::setStopRole()
{
    ui->tb_refresh_stop->setIcon(QIcon(stopIcon));
    ui->tb_refresh_stop->setToolTip(tr("Остановить загрузку"));
    disconnect(refreshStopConnection);
    refreshStopConnection = connect(ui->tb_refresh_stop, &QToolButton::clicked, this, &Browser::slotStop);
}

void Browser::setReloadRole()
{
    ui->tb_refresh_stop->setIcon(QIcon(refreshIcon));
    ui->tb_refresh_stop->setToolTip(tr("Обновить страницу"));
    disconnect(refreshStopConnection);
    refreshStopConnection = connect(ui->tb_refresh_stop, &QToolButton::clicked, this, &Browser::slotReload);
}

void Browser::logRefusal(const QString &kind, const QString &origin)
{
    // Every origin a page names is remembered for its summary: past a few hundred the rest share one line.
    constexpr int maxKeys = 256;
    QString text = kind + QStringLiteral(": ") + origin;
    if (refusalKeys.size() >= maxKeys && !refusalKeys.contains(text))
        text = kind + QStringLiteral(": (further origins)");
    auto key = refusalKeys.constFind(text);
    if (key == refusalKeys.constEnd()) {
        key = refusalKeys.insert(text, quint64(refusalKeys.size()));
        refusalTexts.insert(*key, text);
    }
    writeRefusalSummaries();
    if (refusals.admit(*key, clock.elapsed()))
        qCDebug(browser).noquote() << "REFUSED" << text;
    if (!summaryTimer.isActive() && refusals.nextEnd() >= 0)
        summaryTimer.start(int(qMax<qint64>(0, refusals.nextEnd() - clock.elapsed())));
}

void Browser::writeRefusalSummaries()
{
    const qint64 now = clock.elapsed();
    for (const LogLimiter::Summary &summary : refusals.takeEnded(now))
        qCDebug(browser).noquote() << QStringLiteral("REFUSED %1, %2 more times within %3 s")
                                          .arg(refusalTexts.value(summary.key))
                                          .arg(summary.count)
                                          .arg(refusals.intervalMs() / 1000);
    const qint64 next = refusals.nextEnd();
    if (next >= 0)
        summaryTimer.start(int(qMax<qint64>(0, next - now)));
    else
        summaryTimer.stop();
}
