// Handle objects, the inheritable list, duplication and closing.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "handle.h"
#include "process_group.h"
#include "process_handle.h"
#include "process_locks.h"
#include "small_lock.h"

namespace kiv::os::posix {
namespace {

// The one object GetCurrentProcess hands out: DuplicateHandle accepts no other process handle, and
// CloseHandle returns TRUE for it without freeing anything.
Handle currentProcess{HandleKind::CurrentProcess, -1, false, nullptr, nullptr, false, nullptr};

// Head of a doubly linked list that holds each handle whose inheritable flag is set, and no other;
// a spawn walks it from firstInheritable while it holds inheritablesLock.
Handle *inheritables = nullptr;  // under inheritablesLock

// Called with the lock held.
void linkLocked(Handle *h) {
    // Pushes h at the front, so a handle linked later is met first in a walk.
    h->prev = nullptr;
    h->next = inheritables;
    if (inheritables != nullptr) inheritables->prev = h;
    inheritables = h;
}

// Called with the lock held.
void unlinkLocked(Handle *h) {
    // h must be in the list: a handle with no previous entry is taken to be the head.
    if (h->prev != nullptr) h->prev->next = h->next;
    else inheritables = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
}

void unlink(Handle *h) {
    std::lock_guard<SmallLock> guard(inheritablesLock);
    unlinkLocked(h);
}

// live counts ends not yet closed and decides when CloseHandle frees the block; used counts slots
// handed out and is what spareOf takes its next slot from. A file's block starts with used 1, so
// its first duplicate gets slot 1 when kSlots allows it.
PipeBlock *makeBlock(int ends) {
    void *memory = heapAllocate(sizeof(PipeBlock));
    if (memory == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *block = new (memory) PipeBlock;  // each end is written whole when it is handed out
    block->live.store(ends, std::memory_order_relaxed);
    block->used.store(ends, std::memory_order_relaxed);
    return block;
}

// Overwrites the whole slot, links included, so a reused slot carries nothing from its earlier
// handle.
Handle *placeEnd(PipeBlock *block, int slot, int fd, bool inheritable, bool writeEnd) {
    Handle *h = &block->ends[slot];
    *h = Handle{HandleKind::Pipe, fd, inheritable, nullptr, nullptr, writeEnd, block};
    return h;
}

// A slot of source's block for a duplicate, or null when the spare is gone.
// The source is open, so the block stays alive meanwhile.
Handle *spareOf(const Handle *source) {
    // The second check covers two threads that both pass the first: the loser's fetch_add leaves
    // used above kSlots, but it gets no slot and live is not raised.
    PipeBlock *block = source->block;
    if (block == nullptr || block->used.load(std::memory_order_relaxed) >= PipeBlock::kSlots) return nullptr;
    const int slot = block->used.fetch_add(1, std::memory_order_relaxed);
    if (slot >= PipeBlock::kSlots) return nullptr;
    // The duplicate counts as an open end, so the block outlives the source when the source is
    // closed first.
    block->live.fetch_add(1, std::memory_order_relaxed);
    return &block->ends[slot];
}

}  // namespace

Handle *asHandle(HANDLE h) { return static_cast<Handle *>(h); }

// On failure both fds are already closed: the caller must not close them again.
bool makePipeEnds(const int fds[2], bool inheritable, HANDLE *readEnd, HANDLE *writeEnd) {
    PipeBlock *block = makeBlock(2);
    if (block == nullptr) {
        close(fds[0]);
        close(fds[1]);
        errno = ENOMEM;
        return false;
    }
    Handle *r = placeEnd(block, 0, fds[0], inheritable, false);
    Handle *w = placeEnd(block, 1, fds[1], inheritable, true);
    // Both ends are linked under one hold of the lock, so a walking spawn sees both of them or
    // neither.
    if (inheritable) {
        std::lock_guard<SmallLock> guard(inheritablesLock);
        linkLocked(r);
        linkLocked(w);
    }
    *readEnd = r;
    *writeEnd = w;
    return true;
}

bool makeFileHandle(int fd, bool inheritable, bool writes, HANDLE *file) {
    PipeBlock *block = makeBlock(1);
    if (block == nullptr) {
        close(fd);
        errno = ENOMEM;
        return false;
    }
    Handle *h = placeEnd(block, 0, fd, inheritable, writes);
    if (inheritable) {
        std::lock_guard<SmallLock> guard(inheritablesLock);
        linkLocked(h);
    }
    *file = h;
    return true;
}

// The spawn takes the lock through these and keeps it for its whole walk of the list; the try form
// lets it avoid waiting.
void lockInheritables() { inheritablesLock.lock(); }
bool tryLockInheritables() { return inheritablesLock.try_lock(); }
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
    // At 3 or above and close-on-exec, as every fd of this layer; on failure errno is the one
    // fcntl set.
    const int fd = fcntl(h->fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return FALSE;
    // The host's standard fds have no access of their own to copy; a write
    // end is whatever can be written.
    const bool writeEnd = h->kind == HandleKind::Pipe ? h->writeEnd : (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
    // A host standard handle has no block, so spareOf returns null for it and its copy gets a
    // block of its own.
    posix::PipeBlock *block = h->block;
    Handle *copy = posix::spareOf(h);
    if (copy == nullptr) {
        block = posix::makeBlock(1);
        if (block == nullptr) {
            close(fd);
            return FALSE;
        }
        copy = &block->ends[0];
    }
    *copy = Handle{HandleKind::Pipe, fd, inheritable != FALSE, nullptr, nullptr, writeEnd, block};
    if (copy->inheritable) {
        std::lock_guard<posix::SmallLock> guard(posix::inheritablesLock);
        posix::linkLocked(copy);
    }
    *target = copy;
    return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
    Handle *h = asHandle(handle);
    if (h == nullptr || h->kind != HandleKind::Pipe || (mask & ~HANDLE_FLAG_INHERIT) != 0) {
        errno = EINVAL;
        return FALSE;
    }
    // A zero mask changes nothing and takes no lock.
    if (mask == 0) return TRUE;
    const bool inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
    // Under the lock: a spawn walks the list while it holds it.
    std::lock_guard<posix::SmallLock> guard(posix::inheritablesLock);
    // Relinking only when the flag flips keeps a handle from entering the list twice.
    if (inheritable != h->inheritable) {
        if (inheritable) posix::linkLocked(h);
        else posix::unlinkLocked(h);
        h->inheritable = inheritable;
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
    case HandleKind::CurrentProcess:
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
    // Unlinked first, so no spawn that starts later finds a handle whose fd is being closed.
    if (h->inheritable) posix::unlink(h);
    // close() may report EINTR after the fd is already gone on Linux; never retry.
    const int rc = close(h->fd);
    const bool closed = rc == 0 || errno == EINTR;
    posix::PipeBlock *block = h->block;
    h->fd = -1;
    // Only the thread that drops live from 1 to 0 frees the block; acq_rel ordering makes the
    // other ends' writes visible to it before the free.
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~PipeBlock();
        heapFree(block);
    }
    return closed;
}

}  // namespace kiv::os
