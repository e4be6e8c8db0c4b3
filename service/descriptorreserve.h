#pragma once

#include <sys/resource.h>

// Connections from other programs must not take the descriptors the service needs for itself: every thread Qt
// starts needs one for its event dispatcher, and Qt ends the program when it gets none. The listeners close a
// connection that would eat into this reserve. accept() returns the lowest free number, so a connection whose
// descriptor is that close to the soft limit leaves at most the reserve free.
namespace descriptorreserve {

// The reserve under a soft limit: 64, or a quarter of a limit too small for that.
rlim_t reserve(rlim_t softLimit);

// True when a connection given descriptor fd leaves less than the reserve below softLimit.
bool intoReserve(int fd, rlim_t softLimit);

// The same under the process's current soft limit, which another program may have lowered (prlimit).
bool intoReserve(int fd);

} // namespace descriptorreserve
