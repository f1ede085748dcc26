// Anonymous pipes.
#include <fcntl.h>
#include <unistd.h>

#include "fd_util.h"
#include "handles/handles.h"

namespace kiv::os {

// Whether a handle is inheritable changes nothing here: see handles.h.
BOOL CreatePipe(HANDLE *readEnd, HANDLE *writeEnd, SECURITY_ATTRIBUTES * /*attributes*/,
                DWORD /*size: the system's default capacity is used*/) {
    if (readEnd == nullptr || writeEnd == nullptr) return FALSE;
    int fds[2] = {-1, -1};
    // Close-on-exec from the first instant: the spawn copies the child's ends
    // to its standard numbers, and no other child may ever see them.
    // Non-blocking from birth too (handles.h): no descriptor over an end has
    // to ask for it with a call of its own.
    // Made and lifted above the standard numbers under the spawn's lock, so
    // that a start in another thread never sees an end of it as a standard
    // stream the host has closed.
    posix::lockDescriptorBirths();
    const bool made = pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
    if (made) {
        fds[0] = posix::liftAboveStandard(fds[0]);
        fds[1] = posix::liftAboveStandard(fds[1]);
    }
    posix::unlockDescriptorBirths();
    if (!made) return FALSE;
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return FALSE;
    }
    return posix::makePipeEnds(fds, readEnd, writeEnd) ? TRUE : FALSE;
}

}  // namespace kiv::os
