#pragma once

#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class Browser;
}

// Page 2, the web cabinet. For now a plain page of its size with the header and its buttons; the web view
// takes the body's place.
class Browser : public QWidget
{
    Q_OBJECT

public:
    Browser(QWidget *parent, QString title, QString home);
    ~Browser() override;

    void setUserData(QString credentials) { userdata = std::move(credentials); }

public slots:
    void slotShow();

signals:
    void signalLogout();
    void signalClose();
    void signalNewVersion(bool available);
    void signalGetUpdate();

private:
    std::unique_ptr<Ui::Browser> ui;
    QString home;
    QString userdata;
};
