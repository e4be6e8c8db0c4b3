#include "clickablelabel.h"

ClickableLabel::ClickableLabel(QWidget *parent, const QString &text) : QLabel(parent)
{
    setText(text);
}

void ClickableLabel::mousePressEvent(QMouseEvent *)
{
    // The base handler is not called: the press stays accepted and does not reach the parent.
    emit clicked();
}
