// Not a call of any platform: running a child to its end, which the
// runtime's calls, transferring one descriptor at a time and waiting without
// limit, cannot do. Each os layer provides it (its exchange.cpp) over the
// descriptors that its _open_osfhandle made, in text mode or binary as each
// was opened.
#pragma once

#include <cstddef>

#include "os/inflow.h"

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

}  // namespace kiv::os
