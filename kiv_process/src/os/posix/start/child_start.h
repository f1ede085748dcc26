// A child created by the host and made ready to run a program: the process
// is cloned sharing the host's memory (the host waits until the program
// runs or the child gives up), so that a host of any size starts children
// as fast as a small one, and the clone hands the host a pidfd for the
// child at once, so that the child is never named by its pid alone.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kiv::os::posix {

// What one of the child's descriptors becomes before the program runs, in
// the order given.
struct FdStep {
    enum Kind {
        Copy,        // from's description at to (close-on-exec cleared)
        CopyBlocking,  // as Copy, and the description made blocking (a pipe end born non-blocking)
        HostCopy,    // as Copy, or /dev/null at to when from is closed (the host's own fd)
        DevNull,     // /dev/null at to, read-only for 0, else write-only
    };
    Kind kind;
    int from;
    int to;
};

struct ChildPlan {
    // The program: a path, or a name looked up in searchPath as posix_spawnp
    // does (an empty entry is the current directory).
    const char *program = nullptr;
    const char *searchPath = nullptr;  // null: program is a path
    // Room for the longest searchPath entry, a slash, the name and its zero
    // byte, when searchPath is set.
    char *candidate = nullptr;
    char *const *argv = nullptr;
    char *const *environment = nullptr;
    const char *directory = nullptr;  // changed to after the descriptors, or null
    bool ownGroup = false;            // heads a process group of its own
    // Every descriptor above 2 is closed before the program runs, whatever
    // its close-on-exec bit: the child gets its standard streams and nothing
    // else of the host's.
    bool closeOthers = false;
    // The child asks for SIGKILL at its parent's death, and gives up when
    // that parent, hostPid, has died already.
    bool endWithHost = false;
    pid_t hostPid = 0;
    const FdStep *steps = nullptr;
    std::size_t stepCount = 0;
};

// Creates the child, which applies the plan and runs the program; returns 0
// with *pid set, and *pidfd a close-on-exec pidfd or -1 where the system
// has none to give, or an errno value when the program could not be run (a
// child that gave up has been reaped by then) or no child could be made.
// The caller holds the lock under which the library's descriptors are born,
// so that starts never share the one stack the child runs on.
int startChild(const ChildPlan &plan, pid_t *pid, int *pidfd);

}  // namespace kiv::os::posix
