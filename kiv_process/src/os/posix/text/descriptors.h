// Text-mode and binary descriptors. The descriptor number is the pipe's own fd, so that
// a host may poll() it; the state that text mode needs lives in a slot
// beside it, found by number.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "locks/small_lock.h"
#include "posix_os.h"
#include "text/text_reader.h"

namespace kiv::os::posix {

// The host's end of the pipe is non-blocking (its open file description is
// the host's alone: the child has the other end), so that a transfer waits
// in poll() on the pipe and on the descriptor's wake-up, never in read() or
// write(). A close from another thread can then end the wait: it marks the
// descriptor closing and signals the wake-up before it takes the lock, and
// closes the fds only once the transfer has let go of the lock, so that no
// fd number is reused under a waiting transfer.
struct Descriptor {
    // Held by every read, write and close for its whole duration, the wait
    // on the pipe included: one transfer at a time per descriptor.
    SmallLock lock;
    // Written under the lock; _fdopen reads it without, so that making a
    // stream never waits behind a read blocked on the pipe.
    std::atomic<bool> open{false};
    // Set by a close before it takes the lock; a transfer that sees it ends.
    std::atomic<bool> closing{false};
    // An eventfd that a close signals, made by the first transfer that has to
    // wait (an idle descriptor costs no extra fd) and closed with the
    // descriptor; -1 until then.
    std::atomic<int> wake{-1};
    // How many transfers wait on the wake-up: a close signals it only when
    // one does (the counter, once signalled, stays so until the close). A
    // count, not a flag: a send and a stream write may wait on one pipe, and
    // the first to leave must not hide the other from the close.
    std::atomic<int> waiting{0};
    bool writable = false;  // the write end of its pipe
    bool binary = false;    // bytes pass unchanged: no codec, nothing held back
    int pending = -1;       // the byte read to decide a CR, already translated, delivered next
    TextReader text;        // a text-mode read end's CR undecided and 0x1A seen
    HANDLE handle = nullptr;  // the pipe end, owned by the descriptor
    char *buffer = nullptr;   // translation buffer of a write end, made by the first write that needs it
    bool grown = false;       // the pipe was asked to grow (kGrownPipe)
};

// A write that adds CRs takes this much of the caller's bytes at a time and
// puts their expansion into the pipe in one write: a 64 KiB send is then
// one write, as it is without text mode, when the pipe has room for it.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Room for a chunk that is all LFs.
constexpr std::size_t kWriteBuffer = 2 * kWriteChunk;
// The pipe a descriptor expands into is grown to this, once, by the first
// write that adds CRs: a chunk's expansion is larger than a chunk, and the
// pipe's default capacity of 64 KiB would cut each such write in two.
// Holding several chunks, it also lets the writer make the next one while
// the reader takes the last. Where the system refuses (a user over the
// pipe quota), the pipe keeps its size and the writes are only cut again.
constexpr int kGrownPipe = 256 * 1024;

// The slot of fd, made on first use when create is set. Slots are never
// freed: a thread still waiting for a slot's lock when another closes the
// descriptor must find a live slot that says "closed", not freed memory.
// Null when fd is out of range (errno EMFILE) or no memory is left (ENOMEM).
Descriptor *descriptorSlot(int fd, bool create);

// Ends every wait on the descriptor's pipe, now and later: the descriptor is
// being closed. Safe without the lock.
void markClosing(Descriptor &d);

// Lets go of every descriptor's lock, for the forked process, where no
// transfer is under way (process_locks.h).
void freeDescriptorLocksAfterFork();

}  // namespace kiv::os::posix
