// Handle objects and their close.
#include <unistd.h>

#include <new>

#include "base/kept_blocks.h"
#include "end/process_end.h"
#include "end/process_group.h"
#include "handles/handles.h"
#include "locks/process_locks.h"

namespace kiv::os::posix {
namespace {

// Pipes come and go with every start, a few at a time in most hosts.
constexpr std::size_t kPipeBlockRoom =
    (sizeof(PipeBlock) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
KeptBlocks<kPipeBlockRoom, 32> pipeBlocks;

void freeBlock(PipeBlock *block) {
    block->~PipeBlock();
    pipeBlocks.giveBack(block);
}

// A block for this many ends (a pipe's two, or one file), freed with the
// last of them; null (errno ENOMEM) when no memory is left.
PipeBlock *makeBlock(int ends) {
    void *memory = pipeBlocks.take();
    if (memory == nullptr) return nullptr;
    auto *block = new (memory) PipeBlock;  // each end is written whole when it is handed out
    block->live.store(ends, std::memory_order_relaxed);
    return block;
}

Handle *placeEnd(PipeBlock *block, int slot, int fd, bool writeEnd, bool nonBlocking) {
    Handle *h = &block->ends[slot];
    *h = Handle{HandleKind::Pipe, fd, writeEnd, block, nonBlocking};
    return h;
}

}  // namespace

bool makePipeEnds(const int fds[2], HANDLE *readEnd, HANDLE *writeEnd) {
    PipeBlock *block = makeBlock(2);
    if (block == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    *readEnd = placeEnd(block, 0, fds[0], false, true);
    *writeEnd = placeEnd(block, 1, fds[1], true, true);
    return true;
}

bool makeFileHandle(int fd, bool writes, HANDLE *file) {
    PipeBlock *block = makeBlock(1);
    if (block == nullptr) {
        close(fd);
        return false;
    }
    *file = placeEnd(block, 0, fd, writes, false);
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
    // close() may report EINTR after the fd is already gone on Linux; never retry.
    const int rc = close(h->fd);
    const bool closed = rc == 0 || errno == EINTR;
    posix::PipeBlock *block = h->block;
    h->fd = -1;
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) posix::freeBlock(block);
    return closed;
}

}  // namespace kiv::os
