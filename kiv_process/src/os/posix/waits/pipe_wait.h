// A descriptor's transfer waiting on its pipe, and the wake-up that a close
// from another thread ends the wait with.
#pragma once

#include <cstddef>

#include "text/descriptors.h"

namespace kiv::os::posix {

// The descriptor's wake-up eventfd, made now if it has none; -1 when none
// can be had, with *busy set when one may be had in a moment (a start holds
// the lock it is made under).
int makeWake(Descriptor &d, bool *busy);

// A wait that has no wake-up fd looks for a close by the clock: every few
// milliseconds while a start holds the lock the fd is made under (a start
// lasts until its child's program runs, which a network file system or a
// long PATH can make take seconds, and no wait waits for another record's
// start), less often where none can be had at all (a host at its descriptor
// limit).
constexpr int kLockBusyPollMs = 2;
constexpr int kUnwakeablePollMs = 20;
inline int unwakeableSlice(bool busy) { return busy ? kLockBusyPollMs : kUnwakeablePollMs; }

// Waits, under d's lock, until fd is ready for events (POLLIN or POLLOUT) or
// the descriptor is being closed; false in the second case.
bool waitForPipe(Descriptor &d, int fd, short events);

// read() on the non-blocking fd that waits like a blocking one; 0 when the
// descriptor is being closed.
long readWaiting(Descriptor &d, int fd, void *buffer, std::size_t count);

}  // namespace kiv::os::posix
