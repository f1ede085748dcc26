// Waiting on a non-blocking pipe end in a way that a close from another
// thread can end.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "descriptor.h"
#include "fd_util.h"
#include "handle.h"

namespace kiv::os::posix {
namespace {
constexpr int kUnwakeablePollMs = 20;
// A first wait looks at the pipe alone, this long at most: most waits end
// sooner (a child's first output or its end), and then the descriptor never
// needs a wake-up fd. A close from another thread meanwhile is seen when
// this first wait ends, so it also bounds how long such a close waits.
constexpr int kFirstWaitMs = 5;
}  // namespace

bool waitForPipe(Descriptor &d, int fd, short events) {
    int wake = d.wake.load();
    if (wake < 0) {
        if (d.closing.load()) return false;
        pollfd pipeOnly{fd, events, 0};
        const int ready = retryOnInterrupt([&] { return poll(&pipeOnly, 1, kFirstWaitMs); });
        if (ready != 0) return ready > 0 && !d.closing.load();
        wake = makeAboveStandard([] { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
        if (wake >= 0) d.wake.store(wake);
    }
    // Without an fd to spare (a host at its limit) nothing can signal this
    // wait, so it looks for a close now and then instead; the close waits on
    // the lock that this wait holds, and must not wait for the child.
    const int timeoutMs = wake >= 0 ? -1 : kUnwakeablePollMs;
    const nfds_t count = wake >= 0 ? 2 : 1;
    // The close sets closing before it looks for a waiter, and this wait is
    // known before it reads closing: one of the two sees the other.
    d.waiting.fetch_add(1);
    bool ready = false;
    for (;;) {
        if (d.closing.load()) break;
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int polled = retryOnInterrupt([&] { return poll(fds, count, timeoutMs); });
        if (polled < 0) break;
        if (polled > 0) {
            ready = !d.closing.load();
            break;
        }
    }
    d.waiting.fetch_sub(1);
    return ready;
}

long readWaiting(Descriptor &d, int fd, void *buffer, std::size_t count) {
    for (;;) {
        const ssize_t got = retryOnInterrupt([&] { return read(fd, buffer, count); });
        if (got >= 0 || errno != EAGAIN) return got;
        if (!waitForPipe(d, fd, POLLIN)) return 0;
    }
}

}  // namespace kiv::os::posix
