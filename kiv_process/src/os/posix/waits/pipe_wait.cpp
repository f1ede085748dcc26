// Waiting on a non-blocking pipe end in a way that a close from another
// thread can end.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "fd_util.h"
#include "handles/handles.h"
#include "text/descriptors.h"
#include "waits/pipe_wait.h"

namespace kiv::os::posix {
namespace {
// A first wait looks at the pipe alone, this long at most: most waits end
// sooner (a child's first output or its end), and then the descriptor never
// needs a wake-up fd. A close from another thread meanwhile is seen when
// this first wait ends, or at the next signal the thread takes.
constexpr int kFirstWaitMs = 5;

}  // namespace

int makeWake(Descriptor &d, bool *busy) {
    *busy = false;
    int wake = d.wake.load();
    if (wake >= 0) return wake;
    wake = makeAboveStandard([] { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }, busy);
    if (wake < 0) return -1;
    // A wait for output, which holds no lock, may make one at the same time.
    int made = -1;
    if (d.wake.compare_exchange_strong(made, wake)) return wake;
    close(wake);
    return made;
}

bool waitForPipe(Descriptor &d, int fd, short events) {
    const auto closing = [&d] { return d.closing.load(); };
    if (d.wake.load() < 0) {
        if (closing()) return false;
        pollfd pipeOnly{fd, events, 0};
        const int ready = pollFor(&pipeOnly, 1, kFirstWaitMs, closing);
        if (ready != 0) return ready > 0 && !closing();
    }
    // The close sets closing before it looks for a waiter and its wake-up,
    // and this wait is known, and its wake-up stored, before it reads
    // closing: one of the two sees the other.
    d.waiting.fetch_add(1);
    bool ready = false;
    int wake = d.wake.load();
    bool askForWake = wake < 0;
    for (;;) {
        bool busy = false;
        if (askForWake) {
            wake = makeWake(d, &busy);
            askForWake = busy;
        }
        if (closing()) break;
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const nfds_t count = wake >= 0 ? 2 : 1;
        const int timeoutMs = wake >= 0 ? -1 : unwakeableSlice(busy);
        // An interrupted poll comes back here: closing is looked at again.
        const int polled = poll(fds, count, timeoutMs);
        if (polled < 0 && errno != EINTR) break;
        if (polled > 0) {
            ready = !closing();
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
