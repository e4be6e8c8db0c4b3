#pragma once

#include "page.h"

#include <QString>

#include <memory>

class QMovie;
class QTimer;

namespace Ui {
class MasterPass;
}

// The PIN screen, in two modes on one form: create (a new PIN typed twice, right after a login) and enter
// (the PIN once). It checks only the length and the confirmation; whether a PIN is right the sign-in
// controller decides, and answers with wrongMP() or zeroingCounterWrongMP(). Three wrong PINs in a row lock
// the button for 10 s.
class MasterPass : public Page
{
    Q_OBJECT

public:
    static constexpr quint8 minLength = 4;
    static constexpr quint8 maxLength = 20;
    static constexpr quint16 maxFailures = 2; // the third wrong PIN in a row locks

    // lockMs: how long the button stays locked after the third wrong PIN (lockout::intervalMs in the program).
    MasterPass(QWidget *parent, QString title, QString settingsPath, int lockMs);
    ~MasterPass() override;

    void showEnter();
    void showCreate();
    void wrongMP();
    void zeroingCounterWrongMP() { counterWrongMP = 0; }
    // True when the stored "mp" is empty.
    bool isEmpty() const;
    void setStatusWrong(QString text);
    // Ends the busy state with a message, without counting a failure (nothing was learnt of the PIN).
    void failed(const QString &text);

signals:
    void signalClose();
    void signalCreatedMP(QString pin);
    void signalEnterMP(QString pin);
    void signalNewVersion(bool available);
    void signalGetUpdate();

private slots:
    void slotEnter_pressed();
    void slotCreate_pressed();
    void slotNewVersion(bool shown);

private:
    enum class Mode
    {
        None,
        Enter,
        Create,
    };

    void bind(Mode mode);
    void placeBelow(const QWidget *card);
    void startTimer();
    void timerTimeout();
    void showLoading();
    void hideLoading();
    bool locked() const { return lockTimer != nullptr; }
    // What the button reads in the current mode; while locked the countdown shows and this comes back after.
    void setButtonText(const QString &text);

    std::unique_ptr<Ui::MasterPass> ui;
    QString settingsPath;
    QMovie *movie = nullptr;
    quint16 counterWrongMP = 0;
    QString savedButtonText;
    Mode bound = Mode::None;
    int lockInterval;
    QTimer *lockTimer = nullptr;
    QTimer *tickTimer = nullptr;
};
