// The system's own posix_spawn, for a sandbox that refuses the library's
// clone (a seccomp profile that allows the C library's clone3 but not
// clone, say). It keeps the promises of the library's own start: the
// descriptors as the plan places them, /dev/null for a host slot that is
// closed, the directory, the group, every signal the host handles or
// ignores of SIGPIPE and SIGCHLD at its default, an empty mask, the lookup
// in PATH, and a program that cannot run reported as a failed start with its
// child reaped (by the C library).
#pragma once

#include <sys/types.h>

#include "start/child_start.h"

namespace kiv::os::posix {

// 0 with *pid set, or an errno value.
int spawnBySystem(const ChildPlan &plan, pid_t *pid);

}  // namespace kiv::os::posix
