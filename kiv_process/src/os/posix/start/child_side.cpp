// What a cloned child does before the program runs.
#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "start/child_side.h"

namespace kiv::os::posix {
namespace {

// The kernel's own record for rt_sigaction (not the C library's).
struct KernelSigaction {
    std::uintptr_t handler;
    unsigned long flags;
    std::uintptr_t restorer;
    std::uint64_t mask;
};
constexpr std::uintptr_t kDefaultAction = 0;
constexpr std::uintptr_t kIgnore = 1;
constexpr int kLastSignal = 64;

// The host's handlers must never run in the child, which shares the host's
// memory: each one goes back to the default before any signal is let in.
// Hosts often ignore SIGPIPE and sometimes SIGCHLD; the program must not
// inherit that either. Other ignored signals stay ignored, as exec leaves
// them (a host run under nohup passes that on).
void resetHandlers() {
    for (int sig = 1; sig <= kLastSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old;
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
        if (old.handler == kDefaultAction) continue;
        if (old.handler == kIgnore && sig != SIGPIPE && sig != SIGCHLD) continue;
        // Set field by field: a record cleared whole becomes a memset call.
        KernelSigaction byDefault;
        byDefault.handler = kDefaultAction;
        byDefault.flags = 0;
        byDefault.restorer = 0;
        byDefault.mask = 0;
        syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof byDefault.mask);
    }
}

bool placeDevNull(int to) {
    const long fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
    if (fd < 0) return false;
    if (fd == to) return true;
    const bool placed = syscall(SYS_dup3, fd, to, 0) == to;
    syscall(SYS_close, fd);
    return placed;
}

// The description of from at to, inherited by the program.
bool copyDescriptor(int from, int to) {
    if (from == to) return syscall(SYS_fcntl, to, F_SETFD, 0) == 0;
    return syscall(SYS_dup3, from, to, 0) == to;
}

bool applyStep(const FdStep &step) {
    switch (step.kind) {
    case FdStep::Copy:
        return copyDescriptor(step.from, step.to);
    case FdStep::CopyBlocking:
        // The description is the child's alone once the host has closed its
        // copy of this end: no status flag but O_NONBLOCK was ever set on it.
        return copyDescriptor(step.from, step.to) && syscall(SYS_fcntl, step.to, F_SETFL, 0) == 0;
    case FdStep::HostCopy:
        // The host's fd as it is at this moment: closed (a daemon, or closed
        // since an earlier start) gives the program /dev/null rather than a
        // failed start.
        return copyDescriptor(step.from, step.to) || (errno == EBADF && placeDevNull(step.to));
    case FdStep::DevNull:
        return placeDevNull(step.to);
    }
    return false;
}

// The kernel's own record for prlimit64.
struct KernelLimit {
    std::uint64_t current;
    std::uint64_t maximum;
};

// Every descriptor above the standard ones. A kernel without close_range
// (before 5.9, or a filter that refuses it) gets each number below the
// limit on open descriptors closed in turn: a descriptor numbered above a
// limit that the host lowered after opening it stays open there.
void closeOthers() {
    if (syscall(SYS_close_range, 3, ~0u, 0) == 0) return;
    KernelLimit limit;
    limit.current = 0;
    limit.maximum = 0;
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return;
    for (std::uint64_t fd = 3; fd < limit.current && fd <= INT_MAX; ++fd) syscall(SYS_close, static_cast<int>(fd));
}

// SIGKILL at the parent's death, and the parent still the host: one that
// died before the request was made would never send it.
int askToEndWithHost(pid_t hostPid) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
    return syscall(SYS_getppid) == hostPid ? 0 : ESRCH;
}

void copyBytes(char *to, const char *from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Runs the program, as execve does, or looked up as posix_spawnp does (a
// file the system cannot run ends the search, where execvp would hand it
// to the shell): a directory
// where the file exists but may not be run is remembered and reported only
// when no later one runs it, and an entry too long to make a path with the
// name is passed over (a name too long for any directory fails at once).
// Returns only on failure, with the errno value.
int runProgram(const ChildPlan &plan) {
    if (plan.searchPath == nullptr) {
        syscall(SYS_execve, plan.program, plan.argv, plan.environment);
        return errno;
    }
    std::size_t nameLength = 0;
    while (plan.program[nameLength] != '\0') ++nameLength;
    if (nameLength > NAME_MAX) return ENAMETOOLONG;
    int error = ENOENT;
    for (const char *dir = plan.searchPath;;) {
        const char *end = dir;
        while (*end != '\0' && *end != ':') ++end;
        std::size_t length = static_cast<std::size_t>(end - dir);
        if (length == 0) {  // an empty entry is the current directory
            plan.candidate[0] = '.';
            length = 1;
        } else {
            copyBytes(plan.candidate, dir, length);
        }
        plan.candidate[length] = '/';
        copyBytes(plan.candidate + length + 1, plan.program, nameLength + 1);
        syscall(SYS_execve, plan.candidate, plan.argv, plan.environment);
        const int failed = errno;
        if (failed == EACCES) error = EACCES;
        else if (failed != ENOENT && failed != ENOTDIR && failed != ESTALE && failed != ENODEV && failed != ETIMEDOUT &&
                 failed != ENAMETOOLONG)
            return failed;
        if (*end == '\0') return error;
        dir = end + 1;
    }
}

}  // namespace

int childMain(void *argument) {
    ChildShared *shared = static_cast<ChildShared *>(argument);
    const ChildPlan &plan = *shared->plan;
    resetHandlers();
    int error = 0;
    if (plan.endWithHost) error = askToEndWithHost(plan.hostPid);
    // The group comes first, so that the child never runs outside it.
    if (error == 0 && plan.ownGroup && syscall(SYS_setpgid, 0, 0) != 0) error = errno;
    for (std::size_t i = 0; error == 0 && i < plan.stepCount; ++i)
        if (!applyStep(plan.steps[i])) error = errno;
    if (error == 0 && plan.closeOthers) closeOthers();
    if (error == 0 && plan.directory != nullptr && syscall(SYS_chdir, plan.directory) != 0) error = errno;
    if (error == 0) {
        const std::uint64_t none = 0;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
        error = runProgram(plan);
    }
    shared->error = error != 0 ? error : ENOEXEC;
    return 127;
}

}  // namespace kiv::os::posix
