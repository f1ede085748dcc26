// The clone that makes a child and what the child does before the program
// runs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "child_start.h"
#include "fd_util.h"

// The child runs on the host's memory and, until the program replaces it,
// with the host's thread pointer: a sanitizer's bookkeeping there would be
// the host thread's. So the child's code is not instrumented and makes
// system calls only through syscall(), which no sanitizer wraps.
#define KIV_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))

// The C library's clone under its other name, which no sanitizer wraps:
// their wrapper takes every clone for a fork and resets the calling
// thread's bookkeeping in the child, which here shares it with the host.
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *argument, ...);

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
KIV_CHILD_SIDE void resetHandlers() {
    for (int sig = 1; sig <= kLastSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
        if (old.handler == kDefaultAction) continue;
        if (old.handler == kIgnore && sig != SIGPIPE && sig != SIGCHLD) continue;
        const KernelSigaction byDefault{};
        syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof byDefault.mask);
    }
}

KIV_CHILD_SIDE bool placeDevNull(int to) {
    const long fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
    if (fd < 0) return false;
    if (fd == to) return true;
    const bool placed = syscall(SYS_dup3, fd, to, 0) == to;
    syscall(SYS_close, fd);
    return placed;
}

// The description of from at to, inherited by the program.
KIV_CHILD_SIDE bool copyDescriptor(int from, int to) {
    if (from == to) return syscall(SYS_fcntl, to, F_SETFD, 0) == 0;
    return syscall(SYS_dup3, from, to, 0) == to;
}

KIV_CHILD_SIDE bool applyStep(const FdStep &step) {
    switch (step.kind) {
    case FdStep::Copy:
        return copyDescriptor(step.from, step.to);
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

KIV_CHILD_SIDE void copyBytes(char *to, const char *from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Runs the program, as execve does, or looked up as execvp does: a directory
// where the file exists but may not be run is remembered and reported only
// when no later one runs it. Returns only on failure, with the errno value.
KIV_CHILD_SIDE int runProgram(const ChildPlan &plan) {
    if (plan.searchPath == nullptr) {
        syscall(SYS_execve, plan.program, plan.argv, plan.environment);
        return errno;
    }
    std::size_t nameLength = 0;
    while (plan.program[nameLength] != '\0') ++nameLength;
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
        else if (failed != ENOENT && failed != ENOTDIR && failed != ESTALE && failed != ENODEV && failed != ETIMEDOUT)
            return failed;
        if (*end == '\0') return error;
        dir = end + 1;
    }
}

struct Shared {
    const ChildPlan *plan;
    volatile int error;  // written by a child that gives up, before it exits
};

KIV_CHILD_SIDE int childMain(void *argument) {
    Shared *shared = static_cast<Shared *>(argument);
    const ChildPlan &plan = *shared->plan;
    resetHandlers();
    int error = 0;
    // The group comes first, so that the child never runs outside it.
    if (plan.ownGroup && syscall(SYS_setpgid, 0, 0) != 0) error = errno;
    for (std::size_t i = 0; error == 0 && i < plan.stepCount; ++i)
        if (!applyStep(plan.steps[i])) error = errno;
    if (error == 0 && plan.directory != nullptr && syscall(SYS_chdir, plan.directory) != 0) error = errno;
    if (error == 0) {
        const std::uint64_t none = 0;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
        error = runProgram(plan);
    }
    shared->error = error != 0 ? error : ENOEXEC;
    return 127;
}

// The child's stack. Starts take turns under the caller's lock, and each
// child leaves it before its clone returns (the program runs or the child
// has exited), so one serves them all.
constexpr std::size_t kChildStack = 64 * 1024;
alignas(64) unsigned char childStack[kChildStack];

}  // namespace

int startChild(const ChildPlan &plan, pid_t *pid, int *pidfd) {
    Shared shared{&plan, 0};
    // Blocked from before the clone until the child has reset the handlers:
    // none of the host's may run in the child.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    void *const top = childStack + kChildStack;
    int fd = -1;
    pid_t child = __clone(childMain, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &shared, &fd);
    if (child < 0 && errno == EINVAL) {  // a kernel without pidfds
        fd = -1;
        child = __clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
    }
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (child < 0) return cloneError;
    if (shared.error != 0) {
        // The child has exited: reaped here, it is never seen by the host.
        siginfo_t info;
        retryOnInterrupt([&] {
            return fd >= 0 ? waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED)
                           : waitid(P_PID, static_cast<id_t>(child), &info, WEXITED);
        });
        if (fd >= 0) close(fd);
        return shared.error;
    }
    *pid = child;
    *pidfd = fd;
    return 0;
}

}  // namespace kiv::os::posix
