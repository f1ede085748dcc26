// Waiting for any of several read descriptors to have something for a read,
// or for any of several children to end, in a way that a close from another
// thread can end.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/deadline.h"
#include "base/watch_block.h"
#include "end/child_liveness.h"
#include "end/process_end.h"
#include "os/output_wait.h"
#include "text/descriptors.h"
#include "waits/pipe_wait.h"

namespace kiv::os::posix {
namespace {

constexpr int kMostOutputs = 4;
// A wait over this many items keeps its bookkeeping on the stack, so that a
// wait for one record's output never allocates.
constexpr int kItemsOnStack = 8;

// What a read would deliver without the pipe: the byte held after a trailing
// CR, or the end after a 0x1A; a descriptor being closed reads as ended. A
// read in another thread holds the lock and takes any such byte itself, so
// then there is nothing held to report.
bool holdsSomething(Descriptor &d) {
    if (d.closing.load()) return true;
    if (!d.lock.try_lock()) return false;
    const bool held = d.pending >= 0 || d.text.ended();
    d.lock.unlock();
    return held;
}

// A wait for the child would not wait: it has ended, or cannot be waited for.
bool childEnded(void *process) { return WaitForSingleObject(process, 0) != WAIT_TIMEOUT; }

// What the wait keeps of one item while it waits.
struct Watch {
    Descriptor *slot = nullptr;  // a descriptor's state, counted as waiting on it
    int wake = -1;               // its wake-up fd, once it has one
    int pidfd = -1;              // a child's pidfd, where it can be polled
};

int smaller(int limit, int slice) { return limit < 0 || limit > slice ? slice : limit; }

int waitWith(Awaited items[], int count, Watch watches[], pollfd polled[], CloseProbe probe, int milliseconds) {
    const Deadline deadline(milliseconds);
    int ready = 0;
    const auto mark = [&](int i) {
        if (!items[i].ready) ++ready;
        items[i].ready = true;
    };
    // Children that no pidfd tells of: looked for by the clock.
    bool lookForEnds = false;
    for (int i = 0; i < count; ++i) {
        items[i].ready = false;
        if (items[i].fd > 0) {
            watches[i].slot = descriptorSlot(items[i].fd, false);
            if (watches[i].slot == nullptr || holdsSomething(*watches[i].slot)) mark(i);
        } else if (items[i].process != nullptr) {
            if (childEnded(items[i].process)) mark(i);
            watches[i].pidfd = pidfdsPollable() ? processEndFd(items[i].process) : -1;
            lookForEnds = lookForEnds || watches[i].pidfd < 0;
        }
    }
    if (ready != 0) return ready;
    // Counted as waiting, so that a close signals the wake-up, which is made
    // now if the descriptor has none yet; the close sets closing before it
    // looks for a waiter, and closing is read after the count is up.
    for (int i = 0; i < count; ++i)
        if (watches[i].slot != nullptr) watches[i].slot->waiting.fetch_add(1);
    // Polled once at least, so that a wait of 0 milliseconds looks too.
    for (bool first = true;; first = false) {
        // Asked for again while a start holds the lock it is made under.
        bool unwakeable = false;
        bool busy = false;
        nfds_t n = 0;
        for (int i = 0; i < count; ++i) {
            Watch &w = watches[i];
            if (w.slot != nullptr) {
                bool busyHere = false;
                if (w.wake < 0) w.wake = makeWake(*w.slot, &busyHere);
                unwakeable = unwakeable || w.wake < 0;
                busy = busy || busyHere;
                if (w.slot->closing.load()) mark(i);
                polled[n++] = {items[i].fd, POLLIN, 0};
                if (w.wake >= 0) polled[n++] = {w.wake, POLLIN, 0};
            } else if (w.pidfd >= 0) {
                polled[n++] = {w.pidfd, POLLIN, 0};
            }
        }
        if (ready != 0) break;
        if (probe.unwakeable && probe.closing(probe.owner)) break;
        int timeout = deadline.left();
        if (timeout == 0 && !first) break;
        if (unwakeable) timeout = smaller(timeout, unwakeableSlice(busy));
        // A probe that the caller needs asked is asked as often as a close
        // without a wake-up is looked for.
        if (probe.unwakeable) timeout = smaller(timeout, kUnwakeablePollMs);
        if (lookForEnds) timeout = smaller(timeout, kEndLookupMs);
        // Interrupted, or a slice of the wait: nothing polled has anything.
        if (poll(polled, n, timeout) <= 0)
            for (nfds_t k = 0; k < n; ++k) polled[k].revents = 0;
        n = 0;
        for (int i = 0; i < count; ++i) {
            const Watch &w = watches[i];
            if (w.slot != nullptr) {
                if (polled[n++].revents != 0) mark(i);
                if (w.wake >= 0 && polled[n++].revents != 0) mark(i);
            } else if (w.pidfd >= 0) {
                // Readable once the child has ended; the wait for it then
                // reaps it at once.
                if (polled[n++].revents != 0 && childEnded(items[i].process)) mark(i);
            } else if (items[i].process != nullptr && childEnded(items[i].process)) {
                mark(i);
            }
        }
        if (ready != 0) break;
    }
    for (int i = 0; i < count; ++i)
        if (watches[i].slot != nullptr) watches[i].slot->waiting.fetch_sub(1);
    return ready;
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

int waitForAny(Awaited items[], int count, CloseProbe probe, int milliseconds) {
    using namespace posix;
    WatchBlock<Watch, pollfd, 2, kItemsOnStack> block(count);
    if (!block.made()) {
        errno = ENOMEM;
        return -1;
    }
    return waitWith(items, count, block.watches(), block.items(), probe, milliseconds);
}

int waitForOutput(const int fds[], int count, CloseProbe /*a close signals the wake-up instead*/, int milliseconds) {
    using namespace posix;
    if (count > kMostOutputs) count = kMostOutputs;
    Awaited items[kMostOutputs];
    for (int i = 0; i < count; ++i) items[i].fd = fds[i];
    waitForAny(items, count, CloseProbe{nullptr, nullptr}, milliseconds);
    int ready = 0;
    for (int i = 0; i < count; ++i)
        if (items[i].ready) ready |= 1 << i;
    return ready;
}

}  // namespace kiv::os
