#include "alert.h"

#include "constants.h"
#include "ui_alert.h"
#include "window.h"

Alert::Alert(QWidget *parent, QString title) : QWidget(parent), ui(std::make_unique<Ui::Alert>())
{
    ui->setupUi(this);
    // A plain QWidget paints its style sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlags(Qt::FramelessWindowHint);
    setWindowTitle(title);
    ui->l_name->setText(title);
    setFixedSize(sizeWin);
    window::setHeaderShadow(ui->f_header);
    connect(ui->tb_close, &QToolButton::clicked, this, &Alert::signalClose);
}

Alert::~Alert() = default;

void Alert::slotStatusCheckNetwork(quint8 status)
{
    lastStatus = status;
    if (status == channel::Available) {
        emit signalSuccess();
        return;
    }
    if (status == channel::NoInternet) {
        ui->l_img->setPixmap(QPixmap(QStringLiteral(":/alert/no_internet/logo.png")));
        ui->l_alert->setText(tr("Нет доступа в интернет"));
    } else if (status == channel::NoCabinet) {
        ui->l_img->setPixmap(QPixmap(QStringLiteral(":/alert/no_cabinet/logo.png")));
        ui->l_alert->setText(tr("Личный кабинет не доступен"));
    }
    emit signalNoNetwork();
}
