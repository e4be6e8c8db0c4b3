#pragma once

#include <QLabel>
#include <QString>

class QMouseEvent;

// A label that reports a press of any button as clicked(); the press goes no further up.
class ClickableLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ClickableLabel(QWidget *parent = nullptr, const QString &text = QString());

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
