#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QString>

#include <functional>

class QObject;

namespace busowner {

// What the bus told: an invalid error and whether the name has an owner, or the error of a bus that did not
// answer (owned is then false).
using Answer = std::function<void(const QDBusError &error, bool owned)>;

// Asks the bus, without waiting, whether `name` has an owner now. The answer comes through `context`'s event
// loop, and never once `context` is gone.
void ask(const QDBusConnection &bus, const QString &name, int timeoutMs, QObject *context, Answer answer);

} // namespace busowner
