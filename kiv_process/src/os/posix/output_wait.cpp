// Waiting for any of several read descriptors to have something for a read,
// in a way that a close from another thread can end.
#include <poll.h>
#include <unistd.h>

#include "../deadline.h"
#include "descriptor.h"
#include "exchange.h"

namespace kiv::os::posix {
namespace {

constexpr int kMostDescriptors = 4;
// Without a wake-up fd (a host at its descriptor limit) a close is looked
// for this often.
constexpr int kUnwakeablePollMs = 20;
// While a start holds the lock that a wake-up fd is made under, the wait
// asks again this often: it never waits for another record's start.
constexpr int kLockBusyPollMs = 2;

// What a read would deliver without the pipe: the byte held after a trailing
// CR, or the end after a 0x1A; a descriptor being closed reads as ended. A
// read in another thread holds the lock and takes any such byte itself, so
// then there is nothing held to report.
bool holdsSomething(Descriptor &d) {
    if (d.closing.load()) return true;
    if (!d.lock.try_lock()) return false;
    const bool held = d.pending >= 0 || d.ended;
    d.lock.unlock();
    return held;
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

int waitForOutput(const int fds[], int count, CloseProbe /*a close signals the wake-up instead*/, int milliseconds) {
    using namespace posix;
    const Deadline deadline(milliseconds);
    if (count > kMostDescriptors) count = kMostDescriptors;
    Descriptor *slots[kMostDescriptors] = {};
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        slots[i] = descriptorSlot(fds[i], false);
        if (slots[i] == nullptr || holdsSomething(*slots[i])) ready |= 1 << i;
    }
    if (ready != 0) return ready;
    // Counted as waiting, so that a close signals the wake-up, which is made
    // now if the descriptor has none yet; the close sets closing before it
    // looks for a waiter, and closing is read after the count is up.
    int wakes[kMostDescriptors];
    for (int i = 0; i < count; ++i) {
        wakes[i] = -1;
        slots[i]->waiting.fetch_add(1);
    }
    // Polled once at least, so that a wait of 0 milliseconds looks too.
    for (bool first = true;; first = false) {
        // Asked for again while a start holds the lock it is made under.
        bool unwakeable = false;
        bool busy = false;
        for (int i = 0; i < count; ++i) {
            bool busyHere = false;
            if (wakes[i] < 0) wakes[i] = makeWake(*slots[i], &busyHere);
            unwakeable = unwakeable || wakes[i] < 0;
            busy = busy || busyHere;
        }
        pollfd polled[2 * kMostDescriptors];
        nfds_t n = 0;
        for (int i = 0; i < count; ++i) {
            if (slots[i]->closing.load()) ready |= 1 << i;
            polled[n++] = {fds[i], POLLIN, 0};
            if (wakes[i] >= 0) polled[n++] = {wakes[i], POLLIN, 0};
        }
        if (ready != 0) break;
        int timeout = deadline.left();
        if (timeout == 0 && !first) break;
        const int slice = busy ? kLockBusyPollMs : kUnwakeablePollMs;
        if (unwakeable && (timeout < 0 || timeout > slice)) timeout = slice;
        if (poll(polled, n, timeout) <= 0) continue;  // interrupted, or a slice of the wait
        n = 0;
        for (int i = 0; i < count; ++i) {
            if (polled[n++].revents != 0) ready |= 1 << i;
            if (wakes[i] >= 0 && polled[n++].revents != 0) ready |= 1 << i;
        }
        if (ready != 0) break;
    }
    for (int i = 0; i < count; ++i) slots[i]->waiting.fetch_sub(1);
    return ready;
}

}  // namespace kiv::os
