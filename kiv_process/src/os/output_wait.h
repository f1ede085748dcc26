// Not calls of any platform: the waits for output beyond the runtime's
// calls, which wait for one descriptor at a time. Each os layer provides
// them (its output_wait.cpp) over the descriptors that its _open_osfhandle
// made.
#pragma once

namespace kiv::os {

// Which of the caller's directions another thread is closing (bit i for
// descriptor i), for a layer that cannot be woken by the close and looks now
// and then instead.
struct CloseProbe {
    int (*closing)(void *owner);
    void *owner;
    // Something watched has no wake-up that a close signals (a child whose
    // record a stop lets go of): every layer then asks the probe now and then.
    bool unwakeable = false;
};

// Waits until one of the count read descriptors has something for a read
// that would not wait (data, its end, a byte the layer holds back after a
// trailing CR, or a close from another thread), or milliseconds (negative:
// no limit) have passed, never sooner. Returns bit i set for each
// descriptor i that has (a descriptor being closed has); 0 when the time is
// up. Reads nothing.
int waitForOutput(const int fds[], int count, CloseProbe probe, int milliseconds);

// One thing that a wait for any of many looks at: a read descriptor, ready
// when a read would not wait (as for waitForOutput: data, its end, a byte
// held back, or a close from another thread), or a child, ready when a wait
// for it would not wait (it has ended).
struct Awaited {
    int fd = 0;               // a read descriptor, or 0
    void *process = nullptr;  // a process handle, or null
    bool ready = false;       // set by the wait
};

// Waits until one of the count items is ready or milliseconds (negative: no
// limit) have passed, never sooner, and marks the items that are ready. The
// probe is asked every few milliseconds where a close cannot wake the wait
// (probe.unwakeable, or a layer whose pipes cannot be waited on), and the
// wait ends when it answers nonzero. Returns how many items are ready (0 at
// the end of the time, or when the probe ended the wait); -1 when no memory
// is left for the wait's own bookkeeping (errno ENOMEM).
int waitForAny(Awaited items[], int count, CloseProbe probe, int milliseconds);

}  // namespace kiv::os
