// Handle objects, the standard-handle table, duplication and closing.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "fd_util.h"
#include "handle.h"
#include "process_handle.h"

namespace kiv::os::posix {
namespace {

Handle hostStd[3] = {
    {HandleKind::HostStd, 0, false, nullptr, nullptr},
    {HandleKind::HostStd, 1, false, nullptr, nullptr},
    {HandleKind::HostStd, 2, false, nullptr, nullptr},
};
Handle currentProcess{HandleKind::CurrentProcess, -1, false, nullptr, nullptr};

struct StdTable {
    std::mutex lock;
    HANDLE entries[3];
    StdTable() {
        // A host may start with some of 0..2 closed (daemons, CI runners); such
        // an entry starts empty and the child gets /dev/null there.
        for (int slot = 0; slot < 3; ++slot)
            entries[slot] = fcntl(slot, F_GETFD) == -1 ? nullptr : &hostStd[slot];
    }
};

StdTable &stdTable() {
    static StdTable table;
    return table;
}

int slotOf(DWORD which) {
    if (which == STD_INPUT_HANDLE) return 0;
    if (which == STD_OUTPUT_HANDLE) return 1;
    if (which == STD_ERROR_HANDLE) return 2;
    return -1;
}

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

int liftAboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return lifted;
}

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

Handle *hostStandardHandle(int slot) { return &hostStd[slot]; }

}  // namespace kiv::os::posix

namespace kiv::os {
using posix::asHandle;
using posix::Handle;
using posix::HandleKind;

HANDLE GetStdHandle(DWORD which) {
    const int slot = posix::slotOf(which);
    if (slot < 0) return nullptr;
    posix::StdTable &table = posix::stdTable();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.entries[slot];
}

BOOL SetStdHandle(DWORD which, HANDLE handle) {
    const int slot = posix::slotOf(which);
    if (slot < 0) return FALSE;
    posix::StdTable &table = posix::stdTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries[slot] = handle;
    return TRUE;
}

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
