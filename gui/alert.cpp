/*
 * Turns a network status code into the page's picture and text and into one of two signals, on
 * which the window changes pages.
 */
#include "alert.h"

#include "constants.h"
#include "ui_alert.h"

Alert::Alert(QWidget *parent, QString title) : Page(parent), ui(std::make_unique<Ui::Alert>())
{
    setUpForm(*ui, title, sizeWin, &Alert::signalClose);
}

Alert::~Alert() = default;

void Alert::slotStatusCheckNetwork(quint8 status)
{
    // Stored before the signals go out: AgentGUI::slotShow(), connected to signalSuccess, reads it
    // through status() to choose the page.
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
    // Sent for any code but Available; one matching neither branch keeps the previous picture and
    // text.
    emit signalNoNetwork();
}
