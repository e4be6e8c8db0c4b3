#include "lockout.h"

#include <QCoreApplication>

namespace lockout {

QString buttonText(int remainingMs)
{
    const int seconds = remainingMs <= 0 ? 0 : (remainingMs + 999) / 1000;
    return QCoreApplication::translate("lockout", "Повторите через %1 с").arg(seconds);
}

} // namespace lockout
