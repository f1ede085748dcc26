// Handle objects, the inheritable list, duplication and closing.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "handle.h"
#include "process_handle.h"

namespace kiv::os::posix {
namespace {

Handle currentProcess{HandleKind::CurrentProcess, -1, false, nullptr, nullptr};

std::mutex inheritablesLock;
Handle *inheritables = nullptr;

void link(Handle *h) {
    std::lock_guard<std::mutex> guard(inheritablesLock);
    h->prev = nullptr;
    h->next = inheritables;
    if (inheritables != nullptr) inheritables->prev = h;
    inheritables = h;
}

void unlink(Handle *h) {
    std::lock_guard<std::mutex> guard(inheritablesLock);
    if (h->prev != nullptr) h->prev->next = h->next;
    else inheritables = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
}

}  // namespace

Handle *asHandle(HANDLE h) { return static_cast<Handle *>(h); }

HANDLE makePipeHandle(int fd, bool inheritable) {
    void *memory = heapAllocate(sizeof(Handle));
    if (memory == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    Handle *h = new (memory) Handle{HandleKind::Pipe, fd, inheritable, nullptr, nullptr};
    if (inheritable) link(h);
    return h;
}

void lockInheritables() { inheritablesLock.lock(); }
void unlockInheritables() { inheritablesLock.unlock(); }
Handle *firstInheritable() { return inheritables; }

}  // namespace kiv::os::posix

namespace kiv::os {
using posix::asHandle;
using posix::Handle;
using posix::HandleKind;

HANDLE GetCurrentProcess() { return &posix::currentProcess; }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE *target,
                     DWORD /*access*/, BOOL inheritable, DWORD options) {
    Handle *h = asHandle(source);
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() ||
        h == nullptr || target == nullptr || (options & DUPLICATE_SAME_ACCESS) == 0 ||
        (h->kind != HandleKind::Pipe && h->kind != HandleKind::HostStd)) {
        errno = EINVAL;
        return FALSE;
    }
    const int fd = fcntl(h->fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return FALSE;
    *target = posix::makePipeHandle(fd, inheritable != FALSE);
    return *target != nullptr;
}

BOOL CloseHandle(HANDLE handle) {
    Handle *h = asHandle(handle);
    if (h == nullptr) {
        errno = EBADF;
        return FALSE;
    }
    switch (h->kind) {
    case HandleKind::HostStd:
    case HandleKind::CurrentProcess:
        return TRUE;  // static objects; the host's own fds are never closed here
    case HandleKind::Process:
        posix::closeProcessHandle(static_cast<posix::ProcessHandle *>(h));
        return TRUE;
    case HandleKind::Pipe:
        break;
    }
    if (h->inheritable) posix::unlink(h);
    // close() may report EINTR after the fd is already gone on Linux; never retry.
    const int rc = close(h->fd);
    h->~Handle();
    heapFree(h);
    return rc == 0 || errno == EINTR;
}

}  // namespace kiv::os
