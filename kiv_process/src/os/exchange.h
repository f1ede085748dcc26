// Not calls of any platform: what running a child to its end needs beyond the
// runtime's calls, which transfer one descriptor at a time and wait without
// limit. Each os layer provides them over the descriptors that its
// _open_osfhandle made, in text mode or binary as each was opened.
#pragma once

#include <cstddef>

namespace kiv::os {

// Closes the To direction through the record that owns it, so that the
// child sees the end of its input.
struct InputCloser {
    void (*close)(void *owner);
    void *owner;
};

// The input of a run: the bytes still to go into the To direction.
struct Outflow {
    int fd = 0;  // 0: none, or no longer open
    bool binary = false;  // else text mode: each LF goes as CR LF
    InputCloser closer{};
    const char *data = nullptr;
    std::size_t size = 0;
    std::size_t done = 0;  // the caller's bytes wholly in the pipe
};

// Closes a run's input, once: as soon as it is all in, so that a child that
// reads to the end of its input gets there, and when the child has ended,
// dropping what it did not read (nothing reads it now but a background
// process, and the run does not wait for that).
inline void closeInput(Outflow *input) {
    if (input->fd <= 0) return;
    input->fd = 0;
    input->closer.close(input->closer.owner);
}

// An output of a run (From or Error), read to its end into a block of the
// library's heap that grows as needed; data[size] is always a zero byte once
// data is made.
struct Inflow {
    int fd = 0;  // 0: none, or at its end
    bool binary = false;  // else text mode: CR LF arrives as LF, 0x1A ends the data
    char *data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

enum class Exchanged {
    Ended,     // the child ended, and so did its outputs
    TimeUp,    // the time ran out first
    NoMemory,  // an output could not grow; what it read so far is kept
};

// Writes the whole input and closes it, reads both outputs to their ends and
// waits for process to end, all at once, whatever order the child reads and
// writes in: until the process and every output have ended, or milliseconds
// (negative: no limit) have passed. Input that the child did not read before
// it ended is dropped. No write ever raises SIGPIPE in the host. Runs no
// thread beyond the call. outputs[i] with fd 0 take no part.
Exchanged exchangeWithChild(Outflow *input, Inflow *const outputs[], int outputCount, void *process,
                            int milliseconds);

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

// Grows an output so that at least room bytes fit after its data and the
// zero byte behind them; false when no memory is left (the data stays).
bool makeRoom(Inflow *output, std::size_t room);

// The output's zero byte, made now if nothing was read; false without memory.
bool finishOutput(Inflow *output);

}  // namespace kiv::os
