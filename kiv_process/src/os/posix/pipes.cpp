// Anonymous pipes.
#include <fcntl.h>
#include <unistd.h>

#include "fd_util.h"
#include "handle.h"

namespace kiv::os {

BOOL CreatePipe(HANDLE *readEnd, HANDLE *writeEnd, SECURITY_ATTRIBUTES *attributes,
                DWORD /*size: the system's default capacity is used*/) {
    if (readEnd == nullptr || writeEnd == nullptr) return FALSE;
    const bool inheritable = attributes != nullptr && attributes->bInheritHandle != FALSE;
    int fds[2] = {-1, -1};
    // Close-on-exec from the first instant: inheritance is a property of the
    // handle, applied by the spawn, never of the fd.
    // Made and lifted above the standard numbers under the spawn's lock, so
    // that a start in another thread never sees an end of it as a standard
    // stream the host has closed.
    posix::lockInheritables();
    const bool made = pipe2(fds, O_CLOEXEC) == 0;
    if (made) {
        fds[0] = posix::liftAboveStandard(fds[0]);
        fds[1] = posix::liftAboveStandard(fds[1]);
    }
    posix::unlockInheritables();
    if (!made) return FALSE;
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return FALSE;
    }
    return posix::makePipeEnds(fds, inheritable, readEnd, writeEnd) ? TRUE : FALSE;
}

}  // namespace kiv::os
