#include "authentication.h"

#include "caption.h"
#include "constants.h"
#include "credentialstore.h"
#include "lockout.h"
#include "settingsfile.h"
#include "ui_authentication.h"
#include "webapi.h"
#include "webclient.h"

#include <QEventLoop>
#include <QMovie>
#include <QNetworkReply>
#include <QTimer>

Q_LOGGING_CATEGORY(authentication, "AUTHENTICATION")

namespace {
const QString userGroup = QStringLiteral("user");
} // namespace

Authentication::Authentication(QWidget *parent, QString title, QString path, int lockMs, WebClient *client)
    : Page(parent), ui(std::make_unique<Ui::Authentication>()), settingsPath(std::move(path)),
      web(client ? client : new WebClient(QUrl(strUrlAPI), this)), requestTimeout(webapi::transferTimeoutMs),
      lockInterval(lockMs)
{
    setUpForm(*ui, title, sizeWin, &Authentication::signalClose);
    movie = new QMovie(QStringLiteral(":/authorization/loading.gif"), QByteArray(), this);
    movie->setScaledSize(QSize(54, 54));
    ui->l_loading->setMovie(movie);
    movie->start();
    hideLoading();
    ui->pb_update->hide();
    counterWrongMP = 0;

    connect(ui->cle_login, &QLineEdit::returnPressed, this, &Authentication::slotEnter);
    connect(ui->cle_pass, &QLineEdit::returnPressed, this, &Authentication::slotEnter);
    connect(ui->pb_ok, &QPushButton::clicked, this, &Authentication::slotAuthentication);
    connect(ui->tb_eye, &QToolButton::clicked, this, &Authentication::slotClickedEye);
    connect(ui->pb_update, &QPushButton::clicked, this, &Authentication::signalGetUpdate);
    connect(this, &Authentication::signalNewVersion, this, &Authentication::slotNewVersion);
    bindCaption(ui->cf_login, ui->cl_login, ui->cle_login);
    bindCaption(ui->cf_pass, ui->cl_pass, ui->cle_pass);
}

Authentication::~Authentication()
{
    credentialstore::wipe(userData);
}

void Authentication::slotClickedEye()
{
    if (ui->cle_pass->echoMode() == QLineEdit::Password) {
        ui->cle_pass->setEchoMode(QLineEdit::Normal);
        ui->tb_eye->setIcon(QIcon(QStringLiteral(":/authorization/eye_off.png")));
    } else {
        ui->cle_pass->setEchoMode(QLineEdit::Password);
        ui->tb_eye->setIcon(QIcon(QStringLiteral(":/authorization/eye_on.png")));
    }
}

void Authentication::slotEnter()
{
    if (sender() == ui->cle_login) {
        ui->cle_pass->setFocus();
        return;
    }
    // As a click does, past the button's own enabled check, which slotAuthentication() repeats.
    if (!ui->cle_login->text().isEmpty())
        emit ui->pb_ok->clicked();
    else
        ui->cle_login->setFocus();
}

void Authentication::slotAuthentication()
{
    if (!ui->pb_ok->isEnabled())
        return;
    const QString login = ui->cle_login->text();
    const QString password = ui->cle_pass->text();
    if (login.isEmpty() || password.isEmpty()) {
        setStatusWrong(tr("Поля не могут быть пустыми"));
        return;
    }
    showLoading();
    credentialstore::wipe(userData);
    // UTF-8: the bytes of the Basic authorization that the service and the cabinet send with this user data.
    QByteArray plain = (login + QLatin1Char(':') + password).toUtf8();
    userData = plain.toBase64();
    credentialstore::wipe(plain);
    authenticationAbility();
}

void Authentication::authenticationAbility()
{
    // The credentials go as an Authorization header in UTF-8, to the web API's HTTPS origin only (WebClient),
    // never in the request's address, which would put them into every error text.
    QNetworkReply *reply =
        web->post(webapi::loginCheckBody(), {ui->cle_login->text(), ui->cle_pass->text()}, requestTimeout);
    // A server that takes the request and never answers must not hold the screen busy.
    QTimer::singleShot(requestTimeout, reply, &QNetworkReply::abort);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, this, &Authentication::slotFinished);
    loop.exec();
}

void Authentication::slotFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    const webapi::Answer answer = webapi::answerOf(reply);
    if (answer == webapi::Answer::Accepted) {
        const int zero = userData.indexOf('\0');
        const QString text = QString::fromUtf8(zero < 0 ? userData : userData.left(zero));
        credentialstore::wipe(userData); // the controller has its own copy now
        emit signalSuccess(text);
        zeroingCounterWrongMP();
        hideLoading();
        return;
    }
    credentialstore::wipe(userData);
    hideLoading();
    if (answer == webapi::Answer::Refused) {
        qCDebug(authentication) << "WRONG LOGIN OR PASSWORD";
        setStatusWrong(tr("Неправильная пара логин/пароль"));
        if (++counterWrongMP > maxFailures)
            startTimer();
        return;
    }
    // Nothing was learnt of the credentials: the attempt does not count towards the lock-out.
    qCDebug(authentication).noquote() << "REPLY ERROR" << WebClient::errorText(reply);
    setStatusWrong(tr("Сервер недоступен, попробуйте войти позже"));
}

void Authentication::showLoading()
{
    busy = true;
    ui->f_loadingShadow->show();
    ui->cle_login->setEnabled(false);
    ui->cle_pass->setEnabled(false);
    ui->pb_ok->setEnabled(false);
}

void Authentication::hideLoading()
{
    busy = false;
    ui->f_loadingShadow->hide();
    ui->cle_login->setEnabled(true);
    ui->cle_pass->setEnabled(true);
    // A running lock-out keeps the button until it ends, whatever shows the screen meanwhile.
    ui->pb_ok->setEnabled(!locked());
}

void Authentication::startTimer()
{
    ui->pb_ok->setEnabled(false);
    lockTimer = new QTimer(this);
    lockTimer->setSingleShot(true);
    // Precise: a coarse timer may report more time left than the whole lock-out.
    lockTimer->setTimerType(Qt::PreciseTimer);
    lockTimer->setInterval(lockInterval);
    tickTimer = new QTimer(this);
    tickTimer->setInterval(lockout::tickMs);
    connect(tickTimer, &QTimer::timeout, this,
            [this] { ui->pb_ok->setText(lockout::buttonText(lockTimer->remainingTime())); });
    connect(lockTimer, &QTimer::timeout, this, [this] {
        lockTimer->deleteLater();
        tickTimer->deleteLater();
        tickTimer->stop();
        lockTimer = nullptr;
        tickTimer = nullptr;
        timerTimeout();
    });
    tickTimer->start();
    lockTimer->start();
    ui->pb_ok->setText(lockout::buttonText(lockInterval));
}

void Authentication::timerTimeout()
{
    zeroingCounterWrongMP();
    ui->pb_ok->setEnabled(!busy);
    ui->pb_ok->setText(tr("Войти"));
}

void Authentication::slotClear()
{
    ui->cle_login->clear();
    ui->cle_pass->clear();
    caption::emptied(ui->cl_login, ui->cle_login);
    caption::emptied(ui->cl_pass, ui->cle_pass);
    // A login request on its way keeps the data it is testing: its answer decides what becomes of it.
    if (!busy)
        credentialstore::wipe(userData);
    SettingsFile user(settingsPath, userGroup);
    user.setValue(QStringLiteral("userdata"), QByteArray());
    user.setValue(QStringLiteral("mp"), QByteArray());
    QString error;
    if (!user.commit(&error))
        qCDebug(authentication).noquote() << "STORED SIGN-IN NOT CLEARED:" << error;
}

void Authentication::showEnter()
{
    ui->l_status->clear();
    slotClear();
    ui->cle_login->setFocus();
}

bool Authentication::isEmpty() const
{
    SettingsFile user(settingsPath, userGroup);
    return user.value(QStringLiteral("userdata"), QByteArray()).toByteArray().isEmpty();
}

void Authentication::setStatusWrong(QString text)
{
    ui->l_status->setText(text);
}

void Authentication::slotNewVersion(bool shown)
{
    ui->pb_update->setVisible(shown);
}
