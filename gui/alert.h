#pragma once

#include "controlchannel.h"
#include "page.h"

#include <memory>

namespace Ui {
class Alert;
}

// Page 0: tells the user that there is no Internet access or that the cabinet cannot be reached, from the
// service's network status codes.
class Alert : public Page
{
    Q_OBJECT

public:
    Alert(QWidget *parent, QString title);
    ~Alert() override;

    // The last code received (channel::StatusNetwork).
    quint8 status() const { return lastStatus; }

public slots:
    void slotStatusCheckNetwork(quint8 status);

signals:
    void signalNoNetwork();
    void signalSuccess();
    void signalClose();

private:
    std::unique_ptr<Ui::Alert> ui;
    quint8 lastStatus = channel::Available;
};
