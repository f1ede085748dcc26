// Handle objects and their close.
#include <unistd.h>

#include <cerrno>

#include "end/process_end.h"
#include "end/process_group.h"
#include "handles/handle.h"
#include "locks/process_locks.h"
#include "text/descriptor.h"

namespace kiv::os::posix {
namespace {

// The handle in fd's slot, written whole for the number's new owner; null
// (errno set) when no slot can be had, and then fd is closed.
Handle *placeEnd(int fd, bool writeEnd) {
    Descriptor *slot = descriptorSlot(fd, true);
    if (slot == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    slot->end = Handle{HandleKind::Pipe, fd, writeEnd};
    return &slot->end;
}

}  // namespace

Handle *asHandle(HANDLE h) { return static_cast<Handle *>(h); }

bool makePipeEnds(const int fds[2], HANDLE *readEnd, HANDLE *writeEnd) {
    Handle *const reads = placeEnd(fds[0], false);
    if (reads == nullptr) {
        close(fds[1]);
        return false;
    }
    Handle *const writes = placeEnd(fds[1], true);
    if (writes == nullptr) {
        CloseHandle(reads);
        return false;
    }
    *readEnd = reads;
    *writeEnd = writes;
    return true;
}

bool makeFileHandle(int fd, bool writes, HANDLE *file) {
    Handle *const h = placeEnd(fd, writes);
    if (h == nullptr) return false;
    *file = h;
    return true;
}

void lockDescriptorBirths() { descriptorBirthsLock.lock(); }
bool tryLockDescriptorBirths() { return descriptorBirthsLock.try_lock(); }
void unlockDescriptorBirths() { descriptorBirthsLock.unlock(); }

}  // namespace kiv::os::posix

namespace kiv::os {
using posix::asHandle;
using posix::Handle;
using posix::HandleKind;

// Nothing to record: no handle of this layer reaches a child other than as
// one of its standard streams, so the flag changes nothing. Checked all the
// same, so that the core's calls mean here what they mean on Windows.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD /*flags*/) {
    Handle *h = asHandle(handle);
    if (h == nullptr || h->kind != HandleKind::Pipe || (mask & ~HANDLE_FLAG_INHERIT) != 0) {
        errno = EINVAL;
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    Handle *h = asHandle(handle);
    if (h == nullptr) {
        errno = EBADF;
        return FALSE;
    }
    switch (h->kind) {
    case HandleKind::HostStd:
        return TRUE;  // static objects; the host's own fds are never closed here
    case HandleKind::Process:
        posix::closeProcessHandle(static_cast<posix::ProcessHandle *>(h));
        return TRUE;
    case HandleKind::Job:
        posix::closeJobHandle(static_cast<posix::JobHandle *>(h));
        return TRUE;
    case HandleKind::Pipe:
        break;
    }
    // The handle is let go of before the number: once closed, the number,
    // and with it this handle's place, may be another pipe's at once.
    const int fd = h->fd;
    h->fd = -1;
    // close() may report EINTR after the fd is already gone on Linux; never retry.
    const int rc = close(fd);
    return rc == 0 || errno == EINTR;
}

}  // namespace kiv::os
