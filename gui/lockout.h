#pragma once

#include <QString>

// The lock-out of the login and PIN screens after three failures in a row.
namespace lockout {

// How long the button stays locked (the program's value; tests pass shorter ones) and how often its countdown
// is written.
constexpr int intervalMs = 10000;
constexpr int tickMs = 1000;

// What the locked button reads: what it waits for, with the whole seconds left (rounded up, so that it never
// reads 0 while still locked).
QString buttonText(int remainingMs);

} // namespace lockout
