// The clone that makes a child.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_side.h"
#include "child_start.h"
#include "fd_util.h"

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

}  // namespace

int startChild(const ChildPlan &plan, pid_t *pid, int *pidfd) {
    ChildShared shared{&plan, 0};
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
