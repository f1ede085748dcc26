// Waiting for output on Windows: an anonymous pipe cannot be waited on, so
// it is looked at (PeekNamedPipe, which reads nothing) at growing intervals
// up to a few milliseconds. A process can be waited on: between the looks,
// the kernel waits for the children of a wait for any, so that a child's
// end ends the wait at once.
#include "base/deadline.h"
#include "os/output_wait.h"
#include "read_notes.h"
#include "win32_os.h"

namespace kiv::os {
namespace {

constexpr DWORD kLongestLookMs = 8;

// Data in the pipe, its end (no writer left), or something the runtime
// keeps after the library's last read.
bool hasSomething(int fd) {
    if (readAnswersAtOnce(fd)) return true;
    const HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD available = 0;
    return pipe == INVALID_HANDLE_VALUE || !PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
           available > 0;
}

// A wait for the process would not wait: it has ended, or cannot be waited for.
bool processEnded(HANDLE process) { return WaitForSingleObject(process, 0) != WAIT_TIMEOUT; }

}  // namespace

int waitForAny(Awaited items[], int count, CloseProbe probe, int milliseconds) {
    const Deadline deadline(milliseconds);
    // The kernel waits for at most this many objects at once: the first
    // children are waited for that way, any beyond them are looked at with
    // the pipes.
    HANDLE processes[MAXIMUM_WAIT_OBJECTS];
    DWORD processCount = 0;
    for (int i = 0; i < count; ++i)
        if (items[i].process != nullptr && processCount < MAXIMUM_WAIT_OBJECTS)
            processes[processCount++] = items[i].process;
    DWORD look = 1;
    for (;;) {
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            items[i].ready = (items[i].fd > 0 && hasSomething(items[i].fd)) ||
                             (items[i].process != nullptr && processEnded(items[i].process));
            if (items[i].ready) ++ready;
        }
        if (ready != 0 || probe.closing(probe.owner)) return ready;
        const int left = deadline.left();
        if (left == 0) return 0;
        const DWORD slice = left < 0 || static_cast<DWORD>(left) > look ? look : static_cast<DWORD>(left);
        if (processCount > 0) WaitForMultipleObjects(processCount, processes, FALSE, slice);
        else Sleep(slice);
        if (look < kLongestLookMs) look *= 2;
    }
}

int waitForOutput(const int fds[], int count, CloseProbe probe, int milliseconds) {
    const Deadline deadline(milliseconds);
    DWORD look = 1;
    for (;;) {
        int ready = 0;
        for (int i = 0; i < count; ++i)
            if (hasSomething(fds[i])) ready |= 1 << i;
        if (ready != 0) return ready;
        ready = probe.closing(probe.owner);
        if (ready != 0) return ready;
        const int left = deadline.left();
        if (left == 0) return 0;
        Sleep(left < 0 || static_cast<DWORD>(left) > look ? look : static_cast<DWORD>(left));
        if (look < kLongestLookMs) look *= 2;
    }
}

}  // namespace kiv::os
