// Process handles: made by the spawn, queried, terminated, waited for and
// closed by the calls of the end of a child.
#pragma once

#include <sys/types.h>

#include "handle.h"

namespace kiv::os::posix {

// A handle for a child just spawned; null when no memory is left (the child
// is then killed and reaped, so that nothing escapes).
ProcessHandle *makeProcessHandle(pid_t pid);

// Forgets the handle. A child that still runs (or, sent SIGKILL, has not
// ended within a few milliseconds) is kept on a list of orphans, with its
// pidfd, and reaped by a later sweep once it has ended, so that children the
// library can no longer reach do not pile up as zombies. Never blocks.
void closeProcessHandle(ProcessHandle *handle);

// Reaps every orphan that has ended since the last sweep: run by every spawn,
// every wait, every close of a process handle and every close of a
// descriptor, so that an ended orphan is gone once the library runs again.
void reapOrphans();

}  // namespace kiv::os::posix
