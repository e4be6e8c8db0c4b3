#pragma once

#include <QFrame>

class QMouseEvent;

// A frame that reports a press of any button as clicked(); the press goes no further up.
class ClickableFrame : public QFrame
{
    Q_OBJECT

public:
    explicit ClickableFrame(QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
