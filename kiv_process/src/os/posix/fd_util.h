// Small file-descriptor helpers shared by the POSIX layer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::os::posix {

// Moves fd to a number of 3 or more (close-on-exec) when it landed on one of
// the standard numbers 0..2, which belong to the host. Returns the new fd, or
// -1 (and closes fd) when no descriptor is left.
inline int liftAboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return lifted;
}

// Calls fn until it is not interrupted by a signal.
template <typename Fn> auto retryOnInterrupt(Fn fn) -> decltype(fn()) {
    decltype(fn()) result;
    do {
        result = fn();
    } while (result == -1 && errno == EINTR);
    return result;
}

}  // namespace kiv::os::posix
