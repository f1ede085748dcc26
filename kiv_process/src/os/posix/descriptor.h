// Text-mode descriptors. The descriptor number is the pipe's own fd, so that
// a host may poll() it; the state that text mode needs lives in a slot
// beside it, found by number.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "os.h"

namespace kiv::os::posix {

struct Descriptor {
    // Held by every read, write and close for its whole duration, the wait
    // on the pipe included: one transfer at a time per descriptor.
    std::mutex lock;
    // Written under the lock; _fdopen reads it without, so that making a
    // stream never waits behind a read blocked on the pipe.
    std::atomic<bool> open{false};
    bool ended = false;  // a 0x1A was read; reads give 0 until the close
    int pending = -1;    // the byte read after a trailing CR, delivered next
    HANDLE handle = nullptr;  // the pipe end, owned by the descriptor
    char *buffer = nullptr;   // translation buffer of a write end
};

// A write takes half a pipe's capacity of the caller's bytes at a time, so
// that a reader that takes a pipe-full at a time stays busy while the next
// half is made. The CRs added to it make the write somewhat larger; a 64 KiB
// send is then two writes rather than two and a small third, which measured
// some 20 per cent faster on a 2-core VM where the cost is in waking the
// reader. (Writes of 40 KiB or more of output are much slower: two of them
// no longer fit in the pipe together.)
constexpr std::size_t kWriteChunk = 32 * 1024;
// Room for a chunk that is all LFs.
constexpr std::size_t kWriteBuffer = 2 * kWriteChunk;

// The slot of fd, made on first use when create is set. Slots are never
// freed: a thread still waiting for a slot's lock when another closes the
// descriptor must find a live slot that says "closed", not freed memory.
// Null when fd is out of range or no memory is left.
Descriptor *descriptorSlot(int fd, bool create);

}  // namespace kiv::os::posix
