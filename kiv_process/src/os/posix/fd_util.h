// Small file-descriptor helpers shared by the POSIX layer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/deadline.h"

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

// poll() for ms milliseconds in all (-1: without end), resumed with the time
// left when a signal interrupts it: a thread that takes signals more often
// than ms (a profiler's timer) must not restart the whole wait each time.
// After each interruption stop() is asked first, and a true answer ends the
// wait at once (returning -1 with errno EINTR), so that a flag set by another
// thread is seen within moments whatever the signals.
template <typename Stop> int pollFor(pollfd *fds, nfds_t count, int ms, Stop stop) {
    const Deadline deadline(ms);
    for (int left = ms;;) {
        const int polled = poll(fds, count, left);
        if (polled >= 0 || errno != EINTR || stop()) return polled;
        left = deadline.left();
    }
}

inline int pollFor(pollfd *fds, nfds_t count, int ms) {
    return pollFor(fds, count, ms, [] { return false; });
}

}  // namespace kiv::os::posix
