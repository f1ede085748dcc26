// Waiting on a non-blocking pipe end in a way that a close from another
// thread can end.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "descriptor.h"
#include "fd_util.h"

namespace kiv::os::posix {

bool waitForPipe(Descriptor &d, int fd, short events) {
    int wake = d.wake.load();
    if (wake < 0) {
        wake = liftAboveStandard(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // Without an fd to spare the wait still works; only a close from
        // another thread can no longer end it.
        if (wake >= 0) d.wake.store(wake);
    }
    // The close sets closing before it reads wake, and this wait stored wake
    // before it reads closing: one of the two sees the other.
    if (d.closing.load()) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const nfds_t count = wake >= 0 ? 2 : 1;
    if (retryOnInterrupt([&] { return poll(fds, count, -1); }) < 0) return false;
    return !d.closing.load();
}

long readWaiting(Descriptor &d, int fd, void *buffer, std::size_t count) {
    for (;;) {
        const ssize_t got = retryOnInterrupt([&] { return read(fd, buffer, count); });
        if (got >= 0 || errno != EAGAIN) return got;
        if (!waitForPipe(d, fd, POLLIN)) return 0;
    }
}

}  // namespace kiv::os::posix
