#include "browser.h"

#include "cabinetaddress.h"
#include "cabinetinterceptor.h"
#include "cabinetpage.h"
#include "ui_browser.h"
#include "window.h"

#include <QIcon>
#include <QLoggingCategory>
#include <QMovie>
#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

Q_LOGGING_CATEGORY(browser, "BROWSER")

namespace {
const QSize viewSize(950, 480);
const QPoint viewPosition(0, 138);
const QString stopIcon = QStringLiteral(":/browser/stop.png");
const QString refreshIcon = QStringLiteral(":/browser/refresh.png");
// Where a sign-out leaves the view: neither inside nor outside the cabinet.
const QUrl blankPage(QStringLiteral("about:blank"));
} // namespace

Browser::Browser(QWidget *parent, QString title, QString cabinet)
    : QWidget(parent), ui(std::make_unique<Ui::Browser>()), home(std::move(cabinet))
{
    ui->setupUi(this);
    // A plain QWidget paints its style sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlags(Qt::FramelessWindowHint);
    setWindowTitle(title);
    ui->l_name->setText(title);
    setFixedSize(950, 618);

    movie = new QMovie(QStringLiteral(":/browser/checkerversion_progress.gif"), QByteArray(), this);
    movie->setScaledSize(QSize(29, 29));
    ui->l_update->hide();
    ui->l_update->setMovie(movie);
    ui->l_update->setToolTip(tr("Проверка обновления..."));

    window::setHeaderShadow(ui->f_header);

    connect(ui->tb_close, &QToolButton::clicked, this, &Browser::signalClose);
    connect(ui->tb_home, &QToolButton::clicked, this, &Browser::slotShow);
    connect(ui->tb_logout, &QToolButton::clicked, this, &Browser::signalLogout);
    connect(ui->tb_update, &QToolButton::clicked, this, &Browser::slotGetUpdate);
    connect(this, &Browser::signalLogout, this, &Browser::slotLogout);
    connect(this, &Browser::signalNewVersion, this, &Browser::slotNewVersion);
}

// The view and its page go before the profile they use, which the application releases when it ends.
Browser::~Browser()
{
    delete view;
    delete page;
}

void Browser::createView()
{
    view = new QWebEngineView(this);
    view->setObjectName(QStringLiteral("wev_mobileBrowser"));
    view->setGeometry(QRect(viewPosition, viewSize));
    page = new CabinetPage(home, this);
    interceptor = new CabinetInterceptor(home, this);
    page->profile()->setUrlRequestInterceptor(interceptor);
    view->setPage(page);
    browserSetting();

    connect(view, &QWebEngineView::loadFinished, this, &Browser::slotLoadingFinished);
    connect(view, &QWebEngineView::loadProgress, this, &Browser::slotSetValueProgressBar);
    connect(view, &QWebEngineView::urlChanged, this, &Browser::slotChangedURL);
    // A navigation into the cabinet starts; the view's address changes only once it commits.
    connect(page, &CabinetPage::signalCabinetNavigation, this, [this] { loadingCabinet = true; });
    // One out of it was refused before it was sent: handled as an address outside, once the engine's call returns.
    connect(page, &CabinetPage::signalOutsideNavigation, this, &Browser::slotChangedURL, Qt::QueuedConnection);
    view->show();
    qCDebug(browser) << "VIEW CREATED";
}

void Browser::browserSetting()
{
    view->setFixedSize(viewSize);
    view->setZoomFactor(1.0);
    view->page()->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    view->setContextMenuPolicy(Qt::NoContextMenu);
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
        view->setUrl(blankPage);
        emit signalLogout();
        return;
    }
    if (!view)
        createView();
    QWebEngineHttpRequest request(QUrl(home), QWebEngineHttpRequest::Get);
    request.setHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Basic ") + userdata.toLocal8Bit());
    view->load(request);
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
    qCDebug(browser).noquote() << "OUTSIDE THE CABINET:" << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    view->stop();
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
    if (view)
        view->page()->profile()->cookieStore()->deleteAllCookies();
    else
        QWebEngineProfile::defaultProfile()->cookieStore()->deleteAllCookies();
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
    if (view)
        view->stop();
    loadingCabinet = false;
}

void Browser::slotReload()
{
    setStopRole();
    view->reload();
}

void Browser::setStopRole()
{
    ui->tb_refresh_stop->setIcon(QIcon(stopIcon));
    disconnect(refreshStopConnection);
    refreshStopConnection = connect(ui->tb_refresh_stop, &QToolButton::clicked, this, &Browser::slotStop);
}

void Browser::setReloadRole()
{
    ui->tb_refresh_stop->setIcon(QIcon(refreshIcon));
    disconnect(refreshStopConnection);
    refreshStopConnection = connect(ui->tb_refresh_stop, &QToolButton::clicked, this, &Browser::slotReload);
}
