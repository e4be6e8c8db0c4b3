#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

class AgentGUI;
class QLabel;

// Page 1, the sign-in. For now a plain page of its size with the header; the login and PIN screens replace
// its body.
class Authorization : public QWidget
{
    Q_OBJECT
    friend class AgentGUI; // wires the service's answer to the private slot

public:
    Authorization(QWidget *parent, QString title, QString conf, QString home);

public slots:
    void slotShow();

signals:
    void signalLogout();
    void signalSuccess(QString userData);
    void signalClose();
    void signalNewVersion(bool available);
    void signalGetUpdate();
    void signalCheckUID(QByteArray userData);

private slots:
    void slotStatusCheckUID(uchar status);

private:
    QByteArray userData;
    QLabel *body = nullptr;
};
