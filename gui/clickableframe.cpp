#include "clickableframe.h"

ClickableFrame::ClickableFrame(QWidget *parent) : QFrame(parent) {}

void ClickableFrame::mousePressEvent(QMouseEvent *)
{
    // The base handler is not called: the press stays accepted and does not reach the parent.
    emit clicked();
}
