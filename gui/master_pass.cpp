#include "master_pass.h"

#include "caption.h"
#include "constants.h"
#include "lockout.h"
#include "settingsfile.h"
#include "ui_master_pass.h"

#include <QMovie>
#include <QTimer>

namespace {
const QString userGroup = QStringLiteral("user");
constexpr int statusGap = 12; // between a card and the status line
constexpr int buttonGap = 36; // between the status line and the button
} // namespace

MasterPass::MasterPass(QWidget *parent, QString title, QString path, int lockMs)
    : Page(parent), ui(std::make_unique<Ui::MasterPass>()), settingsPath(std::move(path)), lockInterval(lockMs)
{
    setUpForm(*ui, title, sizeWin, &MasterPass::signalClose);
    movie = new QMovie(QStringLiteral(":/authorization/loading.gif"), QByteArray(), this);
    movie->setScaledSize(QSize(54, 54));
    ui->l_loading->setMovie(movie);
    movie->start();
    ui->pb_update->hide();
    counterWrongMP = 0;

    connect(ui->pb_update, &QPushButton::clicked, this, &MasterPass::signalGetUpdate);
    connect(this, &MasterPass::signalNewVersion, this, &MasterPass::slotNewVersion);
    bindCaption(ui->cf_masterPass, ui->cl_masterPass, ui->cle_masterPass);
    bindCaption(ui->cf_masterPassConfirm, ui->cl_masterPassConfirm, ui->cle_masterPassConfirm);
}

MasterPass::~MasterPass() = default;

void MasterPass::showEnter()
{
    ui->l_nameWin->setText(tr("Ввод PIN-кода"));
    setButtonText(tr("Войти"));
    hideLoading();
    ui->cf_masterPassConfirm->hide();
    ui->l_status->clear();
    ui->cle_masterPass->clear();
    caption::emptied(ui->cl_masterPass, ui->cle_masterPass);
    placeBelow(ui->cf_masterPass);
    bind(Mode::Enter);
    ui->cle_masterPass->setFocus();
}

void MasterPass::showCreate()
{
    ui->l_nameWin->setText(tr("Установка PIN-кода"));
    setButtonText(tr("Сохранить"));
    hideLoading();
    ui->cf_masterPassConfirm->show();
    ui->l_status->clear();
    ui->cle_masterPass->clear();
    ui->cle_masterPassConfirm->clear();
    caption::emptied(ui->cl_masterPass, ui->cle_masterPass);
    caption::emptied(ui->cl_masterPassConfirm, ui->cle_masterPassConfirm);
    placeBelow(ui->cf_masterPassConfirm);
    bind(Mode::Create);
    ui->cle_masterPass->setFocus();
}

void MasterPass::placeBelow(const QWidget *card)
{
    ui->l_status->move(ui->l_status->x(), card->y() + card->height() + statusGap);
    ui->pb_ok->move(ui->pb_ok->x(), ui->l_status->y() + ui->l_status->height() + buttonGap);
}

void MasterPass::bind(Mode mode)
{
    if (mode == bound)
        return;
    disconnect(ui->pb_ok, &QPushButton::clicked, this, nullptr);
    disconnect(ui->cle_masterPass, &QLineEdit::returnPressed, this, nullptr);
    disconnect(ui->cle_masterPassConfirm, &QLineEdit::returnPressed, this, nullptr);
    if (mode == Mode::Enter) {
        connect(ui->pb_ok, &QPushButton::clicked, this, &MasterPass::slotEnter_pressed);
        connect(ui->cle_masterPass, &QLineEdit::returnPressed, this, &MasterPass::slotEnter_pressed);
    } else {
        connect(ui->pb_ok, &QPushButton::clicked, this, &MasterPass::slotCreate_pressed);
        connect(ui->cle_masterPass, &QLineEdit::returnPressed, this, &MasterPass::slotCreate_pressed);
        connect(ui->cle_masterPassConfirm, &QLineEdit::returnPressed, this, &MasterPass::slotCreate_pressed);
    }
    bound = mode;
}

void MasterPass::slotEnter_pressed()
{
    if (!ui->pb_ok->isEnabled())
        return;
    const QString pin = ui->cle_masterPass->text();
    if (pin.size() < minLength || pin.size() > maxLength) {
        setStatusWrong(tr("Пароль должен быть от %1 до %2 символов").arg(minLength).arg(maxLength));
        return;
    }
    showLoading();
    emit signalEnterMP(pin);
}

void MasterPass::slotCreate_pressed()
{
    if (!ui->pb_ok->isEnabled())
        return;
    const QString pin = ui->cle_masterPass->text();
    if (pin.size() < minLength) {
        setStatusWrong(tr("Пароль должен быть не меньше %1 символов").arg(minLength));
        return;
    }
    if (pin.size() > maxLength) {
        setStatusWrong(tr("Пароль должен быть не больше %1 символов").arg(maxLength));
        return;
    }
    if (ui->cle_masterPassConfirm->text() != pin) {
        setStatusWrong(tr("Пароли не совпадают"));
        return;
    }
    showLoading();
    emit signalCreatedMP(pin);
}

void MasterPass::wrongMP()
{
    ui->cle_masterPass->clear();
    caption::emptied(ui->cl_masterPass, ui->cle_masterPass);
    setStatusWrong(tr("Неверный PIN-код"));
    hideLoading();
    if (++counterWrongMP > maxFailures && !locked()) {
        ui->pb_ok->setEnabled(false);
        savedButtonText = ui->pb_ok->text();
        startTimer();
    }
}

void MasterPass::failed(const QString &text)
{
    setStatusWrong(text);
    hideLoading();
}

void MasterPass::showLoading()
{
    ui->f_loadingShadow->show();
    ui->cle_masterPass->setEnabled(false);
    ui->cle_masterPassConfirm->setEnabled(false);
    ui->pb_ok->setEnabled(false);
}

void MasterPass::hideLoading()
{
    ui->f_loadingShadow->hide();
    ui->cle_masterPass->setEnabled(true);
    ui->cle_masterPassConfirm->setEnabled(true);
    // A running lock-out keeps the button until it ends, however often the screen is shown meanwhile.
    ui->pb_ok->setEnabled(!locked());
}

void MasterPass::setButtonText(const QString &text)
{
    if (!locked()) {
        ui->pb_ok->setText(text);
        return;
    }
    savedButtonText = text;
    ui->pb_ok->setText(lockout::buttonText(lockTimer->remainingTime()));
}

void MasterPass::startTimer()
{
    tickTimer = new QTimer(this);
    tickTimer->setInterval(lockout::tickMs);
    lockTimer = new QTimer(this);
    lockTimer->setSingleShot(true);
    // Precise: a coarse timer may report more time left than the whole lock-out.
    lockTimer->setTimerType(Qt::PreciseTimer);
    lockTimer->setInterval(lockInterval);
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

void MasterPass::timerTimeout()
{
    counterWrongMP = 0;
    ui->pb_ok->setEnabled(true);
    ui->pb_ok->setText(savedButtonText);
}

bool MasterPass::isEmpty() const
{
    SettingsFile user(settingsPath, userGroup);
    return user.value(QStringLiteral("mp"), QByteArray()).toByteArray().isEmpty();
}

void MasterPass::setStatusWrong(QString text)
{
    ui->l_status->setText(text);
}

void MasterPass::slotNewVersion(bool shown)
{
    ui->pb_update->setVisible(shown);
}
