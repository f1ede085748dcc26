// Process handles: made by the spawn, queried, terminated, waited for and
// closed by the calls of the end of a child.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "handles/handles.h"

namespace kiv::os::posix {

// The bytes a process handle takes at the start of its heap block, which the
// spawn allocates with its own data behind them before there is a child, so
// that no child is ever spawned only to be killed for want of memory.
constexpr std::size_t kProcessHandleRoom =
    (sizeof(ProcessHandle) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// Room for a process handle alone, kept for use again while few handles
// are open at a time, else the heap's; null (errno ENOMEM) when none can be
// had. A handle made in it frees it.
void *makeProcessRoom();
// Frees a block for a process handle: one that makeProcessRoom made, or a
// heap block.
void freeProcessRoom(void *room);

// A handle for a child just spawned, made at the start of memory, a block
// of makeProcessRoom or a heap block of at least kProcessHandleRoom bytes,
// that the handle owns from then on and frees when it is forgotten. The handle owns pidfd, the child's
// from its creation on, so that nothing depends on the pid, which another
// process may get once the child is reaped (by the host itself, say);
// without one (old kernels) it falls back to the pid.
ProcessHandle *makeProcessHandle(pid_t pid, int pidfd, void *memory);

// A job holds the child as the leader of its group (AssignProcessToJobObject):
// the handle outlives its own close until letGoOfGroup. With keepZombie
// (the group can be signalled only by its id) the child's end is read and
// the child left unreaped until then, so that its zombie keeps the group's
// id (which is its pid) from being given to another group meanwhile.
void holdAsGroupLeader(ProcessHandle *handle, bool keepZombie);
// The job lets go: a zombie kept for it is reaped, and its hold dropped.
void letGoOfGroup(ProcessHandle *handle);

// Forgets the handle. A child that still runs (or, sent SIGKILL, has not
// ended within a few milliseconds) is kept on a list of orphans, with its
// pidfd, and reaped by a later sweep once it has ended, so that children the
// library can no longer reach do not pile up as zombies. Never blocks.
void closeProcessHandle(ProcessHandle *handle);

// The descriptor that becomes readable once the child of process has ended
// (its pidfd), or -1 when there is none to poll and the end must be looked
// for now and then. It stays open until the handle is closed.
int processEndFd(HANDLE process);

// Reaps every orphan that has ended since the last sweep: run by every spawn,
// every wait, every close of a process handle and every close of a
// descriptor, so that an ended orphan is gone once the library runs again.
void reapOrphans();

}  // namespace kiv::os::posix
