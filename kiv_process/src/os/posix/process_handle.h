// Process handles: made by the spawn, queried, terminated, waited for and
// closed by the calls of the end of a child.
#pragma once

#include <sys/types.h>

#include "handle.h"

namespace kiv::os::posix {

// A handle for a child just spawned; null when no memory is left (the child
// is then killed and reaped, so that nothing escapes).
ProcessHandle *makeProcessHandle(pid_t pid);

// Forgets the handle. A child that still runs is kept on a list of orphans,
// with its pidfd, and reaped by a later sweep (the next spawn or the next
// close of a process handle) once it has ended, so that children the library
// can no longer reach do not pile up as zombies.
void closeProcessHandle(ProcessHandle *handle);

// Reaps every orphan that has ended since the last sweep.
void reapOrphans();

}  // namespace kiv::os::posix
