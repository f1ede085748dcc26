// The clone that makes a child.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "end/child_liveness.h"
#include "fd_util.h"
#include "start/child_side.h"
#include "start/child_start.h"
#include "start/system_spawn.h"

// The C library's clone under its other name, which no sanitizer wraps:
// their wrapper takes every clone for a fork and resets the calling
// thread's bookkeeping in the child, which here shares it with the host.
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *argument, ...);

namespace kiv::os::posix {
namespace {

// The child's stack. Starts take turns under the caller's lock, and each
// child leaves it before its clone returns (the program runs or the child
// has exited), so one serves them all.
constexpr std::size_t kChildStack = 64 * 1024;
alignas(64) unsigned char childStack[kChildStack];

// What the system has refused once, it refuses for the rest of the
// process's life (a kernel without pidfds, a sandbox's seccomp filter): the
// start goes straight to what works. A clone that fails for want of memory
// or processes is no refusal, and is asked again next time.
std::atomic<bool> pidfdCloneRefused{false};
std::atomic<bool> cloneRefused{false};

// A pidfd for a child started without one: asked for at once, while the
// child can hardly have been reaped (only a host that reaps every child, or
// ignores SIGCHLD, could reap it and have its pid given to another process
// in the moment before), or -1 where the system gives none.
int openPidfd(pid_t child) {
    const long fd = syscall(SYS_pidfd_open, child, 0);  // close-on-exec always
    return fd < 0 ? -1 : static_cast<int>(fd);
}

// The library's own clone, with the pidfd when the system gives one: a
// child, or -1 with errno.
pid_t cloneChild(ChildShared *shared, int *fd) {
    // Blocked from before the clone until the child has reset the handlers:
    // none of the host's may run in the child.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    void *const top = childStack + kChildStack;
    pid_t child = -1;
    int pidfdError = 0;
    if (!pidfdCloneRefused.load(std::memory_order_relaxed)) {
        child = __clone(childMain, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, shared, fd);
        pidfdError = child < 0 ? errno : 0;
    }
    if (child < 0) {
        // Whatever the answer (EINVAL from a kernel without pidfds, ENOSYS
        // or EPERM from a sandbox, or none this code knows), the clone
        // without the pidfd is tried.
        *fd = -1;
        child = __clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, shared);
        if (child >= 0 && pidfdError != EAGAIN && pidfdError != ENOMEM)
            pidfdCloneRefused.store(true, std::memory_order_relaxed);
    }
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = cloneError;
    return child;
}

}  // namespace

int startChild(const ChildPlan &plan, pid_t *pid, int *pidfd) {
    ChildShared shared{&plan, 0};
    int fd = -1;
    pid_t child = -1;
    if (!cloneRefused.load(std::memory_order_relaxed)) child = cloneChild(&shared, &fd);
    if (child < 0) {
        const int cloneError = errno;
        // A sandbox that refuses this clone may still allow the C library's
        // (which reports its own clone's refusal, or the program's failure).
        const int rc = spawnBySystem(plan, &child);
        if (rc != 0) return rc;
        if (cloneError != EAGAIN && cloneError != ENOMEM) cloneRefused.store(true, std::memory_order_relaxed);
    } else if (shared.error != 0) {
        // The child has exited: reaped here, it is never seen by the host.
        siginfo_t info;
        waitForChild(fd, child, &info, 0);
        if (fd >= 0) close(fd);
        return shared.error;
    }
    *pid = child;
    *pidfd = fd >= 0 ? fd : openPidfd(child);
    return 0;
}

}  // namespace kiv::os::posix
