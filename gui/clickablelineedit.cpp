/*
 * Announces focus changes as signals, then passes every event on to QLineEdit.
 */
#include "clickablelineedit.h"

#include <QEvent>

ClickableLineEdit::ClickableLineEdit(QWidget *parent) : QLineEdit(parent) {}

bool ClickableLineEdit::event(QEvent *e)
{
    if (e->type() == QEvent::FocusIn)
        emit focusIn();
    else if (e->type() == QEvent::FocusOut)
        emit focusOut();
    return QLineEdit::event(e);
}
