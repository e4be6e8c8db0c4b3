#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <QToolButton>
#include <QWidget>

class ClickableFrame;
class ClickableLabel;
class ClickableLineEdit;
class QLabel;

// A page of the frameless window, made the same way for every page: its form on it with the form's background
// painted, the title in the header, the header's drop shadow, a fixed size, and the header's close button; and
// the card fields whose caption floats above them.
class Page : public QWidget
{
    Q_OBJECT

protected:
    explicit Page(QWidget *parent);
    ~Page() override;

    // Builds the form on the page; every form has the header f_header with the name l_name and the close button
    // tb_close, whose click leaves as the page's signal closed.
    template <typename Form, typename P>
    void setUpForm(Form &form, const QString &title, const QSize &size, void (P::*closed)())
    {
        form.setupUi(this);
        setUp(title, form.l_name, form.f_header, size);
        connect(form.tb_close, &QToolButton::clicked, static_cast<P *>(this), closed);
    }

    // A card field: a press on the card or on its caption puts the focus into the field; the caption rises with
    // the focus and comes back down over the field when it leaves an empty field.
    void bindCaption(ClickableFrame *card, ClickableLabel *caption, ClickableLineEdit *field);

private:
    void setUp(const QString &title, QLabel *name, QWidget *header, const QSize &size);

    QList<ClickableLineEdit *> captionFields;
};
