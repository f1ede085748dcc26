// Pidfd operations, and their pid forms where the kernel refuses them.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "end/child_liveness.h"
#include "fd_util.h"

namespace kiv::os::posix {
namespace {

// A refusal holds for the rest of the process's life (a seccomp filter is
// never lifted, a kernel not changed): the refused call is not made again.
std::atomic<bool> waitRefused{false};
std::atomic<bool> signalRefused{false};

int waitThroughPidfd(int pidfd, siginfo_t *info, int options) {
    return retryOnInterrupt([&] { return waitid(P_PIDFD, static_cast<id_t>(pidfd), info, WEXITED | options); });
}

int waitByPid(pid_t pid, siginfo_t *info, int options) {
    return retryOnInterrupt([&] { return waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | options); });
}

Reaped reapedByPid(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitByPid(pid, &info, WNOHANG | WNOWAIT) == 0) return Reaped::No;
    return errno == ECHILD ? Reaped::Yes : Reaped::Unknown;
}

}  // namespace

Reaped reapedState(int pidfd, pid_t pid) {
    if (pidfd < 0) return reapedByPid(pid);
    if (!waitRefused.load(std::memory_order_relaxed)) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitThroughPidfd(pidfd, &info, WNOHANG | WNOWAIT) == 0) return Reaped::No;
        if (errno == ECHILD) return Reaped::Yes;
        waitRefused.store(true, std::memory_order_relaxed);
    }
    if (!signalRefused.load(std::memory_order_relaxed)) {
        // Signal 0 reaches a zombie too: it fails only once the child is reaped.
        if (syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return Reaped::No;
        if (errno == ESRCH) return Reaped::Yes;
        signalRefused.store(true, std::memory_order_relaxed);
    }
    // Neither pidfd call is allowed: the pid, as on a kernel without pidfds.
    return reapedByPid(pid);
}

int waitForChild(int pidfd, pid_t pid, siginfo_t *info, int options) {
    if (pidfd >= 0 && !waitRefused.load(std::memory_order_relaxed)) {
        if (waitThroughPidfd(pidfd, info, options) == 0) return 0;
        if (errno == ECHILD) return -1;
        waitRefused.store(true, std::memory_order_relaxed);
    }
    if (pidfd >= 0 && reapedState(pidfd, pid) == Reaped::Yes) {
        errno = ECHILD;
        return -1;
    }
    return waitByPid(pid, info, options);
}

int signalChild(int pidfd, pid_t pid, int signal) {
    if (pidfd >= 0 && !signalRefused.load(std::memory_order_relaxed)) {
        if (syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return 0;
        if (errno == ESRCH) return -1;
        signalRefused.store(true, std::memory_order_relaxed);
    }
    if (reapedState(pidfd, pid) == Reaped::Yes) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, signal);
}

bool pidfdsPollable() { return !waitRefused.load(std::memory_order_relaxed); }

}  // namespace kiv::os::posix
