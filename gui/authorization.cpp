#include "authorization.h"

#include "constants.h"
#include "window.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>

Authorization::Authorization(QWidget *parent, QString title, QString, QString) : QWidget(parent)
{
    setWindowTitle(title);
    setWindowFlags(Qt::FramelessWindowHint);
    setFixedSize(sizeWin);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("background-color: #E5E5E5;\nborder: none;"));
    setFont(QFont(QStringLiteral("Roboto")));

    auto *header = new QFrame(this);
    header->setObjectName(QStringLiteral("f_header"));
    header->setGeometry(0, 0, sizeWin.width(), 100);
    header->setStyleSheet(QStringLiteral("background-color: #ffffff;\nborder: none;"));
    window::setHeaderShadow(header);
    auto *close = new QToolButton(header);
    close->setObjectName(QStringLiteral("tb_close"));
    close->setGeometry(430, 35, 29, 29);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(QIcon(QStringLiteral(":/header/close.png")));
    close->setIconSize(QSize(29, 29));
    auto *logo = new QLabel(header);
    logo->setGeometry(44, 31, 105, 38);
    logo->setPixmap(QPixmap(QStringLiteral(":/header/logo.png")));
    auto *name = new QLabel(title, header);
    name->setGeometry(156, 42, 65, 24);
    name->setStyleSheet(QStringLiteral("font-size: 20px;\ncolor: #555656;"));

    body = new QLabel(this);
    body->setObjectName(QStringLiteral("l_body"));
    body->setGeometry(0, 100, sizeWin.width(), sizeWin.height() - 100);
    body->setAlignment(Qt::AlignCenter);
    body->setStyleSheet(QStringLiteral("font-size: 20px;\ncolor: #555656;"));

    connect(close, &QToolButton::clicked, this, &Authorization::signalClose);
}

void Authorization::slotShow()
{
    body->setText(tr("Вход в учётную запись"));
}

void Authorization::slotStatusCheckUID(uchar status)
{
    // Any code but 0 signs the user in; 0 signs out.
    if (status != 0)
        emit signalSuccess(QString::fromUtf8(userData));
    else
        emit signalLogout();
}
