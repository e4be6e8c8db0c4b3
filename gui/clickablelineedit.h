#pragma once

#include <QLineEdit>

class QEvent;

// A line edit that reports gaining and losing the keyboard focus, before it handles the change itself.
class ClickableLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit ClickableLineEdit(QWidget *parent = nullptr);

signals:
    void focusIn();
    void focusOut();

protected:
    bool event(QEvent *e) override;
};
