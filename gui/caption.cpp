/*
 * Moves a caption between its two places by geometry and style sheet alone; no state is kept, so
 * repeated calls are harmless.
 */
#include "caption.h"

#include <QLabel>
#include <QLineEdit>

namespace caption {

void focusIn(QLabel *caption, QLineEdit *field)
{
    caption->setGeometry(caption->x(), 8, caption->width(), 16);
    caption->setStyleSheet(QStringLiteral("font-family: Roboto;font-style: normal;font-weight: normal;font-size: "
                                          "12px;line-height: 16px;color: #656565;"));
    // A hidden field cannot hold the keyboard focus, so it is shown first.
    field->show();
    field->setFocus();
}

void focusOut(QLabel *caption, const QLineEdit *field)
{
    // Text left in the field would lie under the large caption.
    if (!field->text().isEmpty())
        return;
    caption->setGeometry(caption->x(), 16, caption->width(), 24);
    caption->setStyleSheet(QStringLiteral("font-family: Roboto;font-style: normal;font-weight: normal;font-size: "
                                          "16px;line-height: 24px;color: #3B3B3B;"));
}

void emptied(QLabel *caption, const QLineEdit *field)
{
    if (!field->hasFocus())
        focusOut(caption, field);
}

} // namespace caption
