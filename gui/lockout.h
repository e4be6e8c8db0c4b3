#pragma once

#include <QString>

// The lock-out of the login and PIN screens after three failures in a row.
namespace lockout {

// What the locked button reads: what it waits for, with the whole seconds left (rounded up, so that it never
// reads 0 while still locked).
QString buttonText(int remainingMs);

} // namespace lockout
