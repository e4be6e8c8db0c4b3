#include "page.h"

#include "caption.h"
#include "clickableframe.h"
#include "clickablelabel.h"
#include "clickablelineedit.h"
#include "window.h"

#include <QLabel>

Page::Page(QWidget *parent) : QWidget(parent) {}

Page::~Page()
{
    // QWidget's destructor hides the page, which takes the focus from a field: its focusOut must not move a
    // caption of a page that is half gone.
    for (ClickableLineEdit *field : qAsConst(captionFields))
        field->disconnect(this);
}

void Page::setUp(const QString &title, QLabel *name, QWidget *header, const QSize &size)
{
    // A plain QWidget paints its style sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlags(Qt::FramelessWindowHint);
    setWindowTitle(title);
    name->setText(title);
    setFixedSize(size);
    window::setHeaderShadow(header);
}

void Page::bindCaption(ClickableFrame *card, ClickableLabel *caption, ClickableLineEdit *field)
{
    connect(card, &ClickableFrame::clicked, field, &ClickableLineEdit::focusIn);
    connect(caption, &ClickableLabel::clicked, field, &ClickableLineEdit::focusIn);
    connect(field, &ClickableLineEdit::focusIn, this, [caption, field] { caption::focusIn(caption, field); });
    connect(field, &ClickableLineEdit::focusOut, this, [caption, field] { caption::focusOut(caption, field); });
    captionFields.append(field);
}
