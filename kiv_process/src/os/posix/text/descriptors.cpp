// The descriptor table, _open_osfhandle and _close.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "end/process_end.h"
#include "handles/handles.h"
#include "locks/process_locks.h"
#include "text/descriptors.h"

namespace kiv::os::posix {
namespace {

// Two levels, filled lazily, so that the table needs no lock to be read and
// never moves: 1024 chunks of 1024 slots cover fds below 2^20.
constexpr int kChunkBits = 10;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kChunks = 1024;

struct Chunk {
    std::atomic<Descriptor *> slots[kChunkSize];
};
std::atomic<Chunk *> chunks[kChunks];

template <typename T> T *publish(std::atomic<T *> &cell, T *made) {
    T *expected = nullptr;
    if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    return nullptr;
}

// Through the library's heap, so that a test can fail these too.
template <typename T> T *makeZeroed() {
    void *memory = heapAllocate(sizeof(T));
    return memory != nullptr ? new (memory) T{} : nullptr;
}

template <typename T> void unmake(T *made) {
    made->~T();
    heapFree(made);
}

// The slot of fd made now (and its chunk, when that is missing too). Kept
// out of the lookup, which every transfer, start and close makes and which
// nearly always finds the slot made.
[[gnu::noinline]] Descriptor *makeSlot(int fd) {
    std::atomic<Chunk *> &chunkCell = chunks[fd >> kChunkBits];
    Chunk *chunk = chunkCell.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        Chunk *made = makeZeroed<Chunk>();
        if (made == nullptr) return nullptr;
        chunk = publish(chunkCell, made);
        if (chunk == nullptr) {  // another thread was first
            unmake(made);
            chunk = chunkCell.load(std::memory_order_acquire);
        }
    }
    std::atomic<Descriptor *> &slotCell = chunk->slots[fd & (kChunkSize - 1)];
    Descriptor *slot = slotCell.load(std::memory_order_acquire);
    if (slot == nullptr) {
        Descriptor *made = makeZeroed<Descriptor>();
        if (made == nullptr) return nullptr;
        slot = publish(slotCell, made);
        if (slot == nullptr) {
            unmake(made);
            slot = slotCell.load(std::memory_order_acquire);
        }
    }
    return slot;
}

}  // namespace

Descriptor *descriptorSlot(int fd, bool create) {
    if (fd < 0 || fd >= kChunks * kChunkSize) {
        errno = EMFILE;  // beyond the table: as if the host had no number left
        return nullptr;
    }
    const Chunk *chunk = chunks[fd >> kChunkBits].load(std::memory_order_acquire);
    Descriptor *slot = chunk != nullptr ? chunk->slots[fd & (kChunkSize - 1)].load(std::memory_order_acquire) : nullptr;
    return slot != nullptr || !create ? slot : makeSlot(fd);
}

void freeDescriptorLocksAfterFork() {
    // The one thread of the forked process is in no transfer; a lock held
    // is a transfer's of a thread that was not copied. Freeing a free lock
    // changes nothing.
    for (std::atomic<Chunk *> &chunkCell : chunks) {
        Chunk *chunk = chunkCell.load(std::memory_order_acquire);
        if (chunk == nullptr) continue;
        for (std::atomic<Descriptor *> &slotCell : chunk->slots) {
            Descriptor *slot = slotCell.load(std::memory_order_acquire);
            if (slot == nullptr) continue;
            slot->waiting.store(0);
            slot->lock.unlock();
        }
    }
}

void markClosing(Descriptor &d) {
    // The close sets closing before it looks for a waiter, and a waiter is
    // known before it looks at closing: one of the two sees the other.
    if (d.closing.exchange(true) || d.waiting.load() == 0) return;
    const int wake = d.wake.load();
    if (wake >= 0) eventfd_write(wake, 1);
}

}  // namespace kiv::os::posix

namespace kiv::os {

void wakeTransfers(int fd) {
    posix::Descriptor *slot = posix::descriptorSlot(fd, false);
    if (slot == nullptr || !slot->open) return;
    posix::markClosing(*slot);
    // The transfer that was waiting lets go of the descriptor at once; once
    // it has, its last use of the pipe is behind this call, so that a stream
    // closed next is not closed under a read of that pipe.
    std::lock_guard<posix::SmallLock> passed(slot->lock);
}

int _open_osfhandle(std::intptr_t osHandle, int flags) {
    using namespace posix;
    Handle *h = asHandle(reinterpret_cast<HANDLE>(osHandle));
    if (h == nullptr || h->kind != HandleKind::Pipe) {
        errno = EBADF;
        return -1;
    }
    Descriptor *slot = descriptorSlot(h->fd, true);
    if (slot == nullptr) return -1;  // errno says whether memory or numbers ran out
    std::lock_guard<SmallLock> guard(slot->lock);
    if (slot->open) {  // the handle is already wrapped
        errno = EMFILE;
        return -1;
    }
    // The pipe's description carries no status flag but its access mode,
    // which F_SETFL leaves alone: nothing to read back first; and the
    // layer's own pipes are born non-blocking.
    if (!h->nonBlocking && fcntl(h->fd, F_SETFL, O_NONBLOCK) == -1) return -1;
    slot->writable = h->writeEnd;
    slot->binary = (flags & _O_BINARY) != 0;  // text mode otherwise, as the runtime's default
    slot->closing = false;
    slot->open = true;
    slot->text.reset();
    slot->pending = -1;
    slot->grown = false;
    slot->handle = h;
    return h->fd;
}

int _close(int fd) {
    posix::Descriptor *slot = posix::descriptorSlot(fd, false);
    if (slot == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!slot->open) {
        errno = EBADF;
        return -1;
    }
    // A transfer waiting on the pipe holds the lock: tell it to let go first.
    posix::markClosing(*slot);
    std::lock_guard<posix::SmallLock> guard(slot->lock);
    if (!slot->open) {
        errno = EBADF;
        return -1;
    }
    slot->open = false;
    heapFree(slot->buffer);
    slot->buffer = nullptr;
    const int madeWake = slot->wake.exchange(-1);
    if (madeWake >= 0) close(madeWake);
    const BOOL closed = CloseHandle(slot->handle);
    slot->handle = nullptr;
    posix::reapOrphans();
    return closed ? 0 : -1;
}

}  // namespace kiv::os
