// What a HANDLE of this layer points at. Pipe ends, and open files held the
// same way, own one file descriptor; a process handle owns a pidfd until
// the child is reaped and then only its exit code. The standard handles of
// the host are static objects that CloseHandle never frees.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "fd_util.h"
#include "locks/small_lock.h"
#include "posix_os.h"

namespace kiv::os::posix {

enum class HandleKind { Pipe, HostStd, Process, Job };

struct PipeBlock;

struct Handle {
    HandleKind kind;
    // Pipe end, host fd 0..2, or pidfd; -1 once released. Every fd stays
    // close-on-exec: a handle reaches a child only as one of its three
    // standard streams, which the spawn copies to 0..2, so that children
    // spawned by the host's other threads (or by other libraries) never see
    // one.
    int fd;
    bool writeEnd;     // a pipe end that writes
    PipeBlock *block;  // a pipe end's (or file's) memory, shared with the pipe's other end
    // The layer's pipe ends are born non-blocking: the host's end is always
    // wrapped in a descriptor, which needs that (descriptors.h), and a child
    // that gets the other end as a standard stream makes it blocking before
    // its program runs, as programs expect of their standard streams.
    bool nonBlocking;
};

struct ProcessHandle : Handle {
    // Held while the child's state is read or changed: two threads may query
    // (or terminate) one child at once, and the job of the child's group
    // signals the group by what this handle knows.
    SmallLock lock;
    ProcessHandle *next;  // the orphans' list, once the handle is closed while the child runs
    pid_t pid;
    bool reaped;      // the end is known (the zombie may be kept, below)
    bool terminated;  // TerminateProcess sent the kill
    bool ownGroup;    // the child made itself the head of its group before it ran
    // A job holds the child as its group's leader, and where the group can
    // be signalled only by its id, the child's end is read without reaping
    // it: its zombie keeps that id from any other group (keptZombie once so).
    bool groupHeld;
    bool keepZombie;
    bool keptZombie;
    DWORD exitCode;   // valid once reaped
    int endSignal;    // the signal that ended the child, 0 when it exited; valid once reaped
    // The handle's own close, and a job that holds it: the last frees it.
    std::atomic<int> holders;
};

struct JobHandle : Handle {
    ProcessHandle *leader;  // the child that heads the job's group; null until one is assigned
    bool membersKilled;     // a termination reached a process of the group: its end may be awaited
};

// A pipe's two ends live in one block, freed with the last of them,
// whichever that is; an open file has a block of its own.
struct PipeBlock {
    std::atomic<int> live;  // ends not yet closed
    Handle ends[2];
};

inline Handle *asHandle(HANDLE h) { return static_cast<Handle *>(h); }

// Both ends of a new pipe in one block. False (with the fds closed) when no
// memory is left.
bool makePipeEnds(const int fds[2], HANDLE *readEnd, HANDLE *writeEnd);

// A handle over one open file, held as a pipe end is (a block of its own).
// False (with fd closed) when no memory is left.
bool makeFileHandle(int fd, bool writes, HANDLE *file);

// The spawn reads the host's standard numbers under this lock, so a
// descriptor made outside a start, which may land on a standard number the
// host has closed, is made and lifted above them under it too
// (makeAboveStandard).
void lockDescriptorBirths();
bool tryLockDescriptorBirths();
void unlockDescriptorBirths();

// make() run under the spawn's lock and its fd lifted above 2 before the lock
// is let go: no child spawned meanwhile can get it as a standard stream.
// Never waits for a start, which holds the lock until its child's program
// runs: -1 with *busy set, and nothing made, while the lock is held.
template <typename Make> int makeAboveStandard(Make make, bool *busy) {
    *busy = !tryLockDescriptorBirths();
    if (*busy) return -1;
    const int fd = liftAboveStandard(make());
    unlockDescriptorBirths();
    return fd;
}

}  // namespace kiv::os::posix
