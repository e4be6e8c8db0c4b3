/*
 * Judges by a descriptor's number alone whether too few stay free below the soft limit.
 */
#include "descriptorreserve.h"

#include <algorithm>

namespace descriptorreserve {

rlim_t reserve(rlim_t softLimit)
{
    return std::min<rlim_t>(64, softLimit / 4);
}

bool intoReserve(int fd, rlim_t softLimit)
{
    if (fd < 0 || softLimit == RLIM_INFINITY)
        return false;
    // With a limit of 1024 the reserve is 64: 959 gives false, 960 true.
    return rlim_t(fd) + reserve(softLimit) >= softLimit;
}

bool intoReserve(int fd)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    return intoReserve(fd, limit.rlim_cur);
}

} // namespace descriptorreserve
