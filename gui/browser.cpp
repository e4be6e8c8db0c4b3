#include "browser.h"

#include "ui_browser.h"
#include "window.h"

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
    window::setHeaderShadow(ui->f_header);
    connect(ui->tb_close, &QToolButton::clicked, this, &Browser::signalClose);
    connect(ui->tb_logout, &QToolButton::clicked, this, &Browser::signalLogout);
    connect(ui->tb_update, &QToolButton::clicked, this, &Browser::signalGetUpdate);
}

Browser::~Browser() = default;

void Browser::slotShow()
{
    ui->l_cabinet->setText(home);
}
