#include "forked_host_posix.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kivtest {
namespace {

int statusOf(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t childTrying(pid_t wanted, bool ownGroup, char *const *argv);

bool setPidMax(int pidMax) {
    const int fd = open("/proc/sys/kernel/pid_max", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string value = std::to_string(pidMax);
    const bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return written;
}

}  // namespace

int inForkedHost(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int rc = body();
        std::fflush(nullptr);
        _exit(rc);
    }
    return statusOf(child);
}

int inPidNamespace(int pidMax, const std::function<int()> &body) {
    return inForkedHost([&] {
        if (unshare(CLONE_NEWPID) != 0) return kNoPidNamespace;
        // pid_max is the namespace's own (Linux 6.14 on): set by its first
        // process. Pids below 300 are never given twice; the body's
        // processes get pids above them.
        return inForkedHost([&] {
            if (!setPidMax(pidMax)) return kNoPidNamespace;
            char *const none[] = {nullptr};
            for (pid_t last = 0; last < 300;) {
                last = childTrying(0, false, none);
                if (last < 0) return kNoPidNamespace;
                statusOf(last);
            }
            return body();
        });
    });
}

bool stillRuns(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

namespace {

// One child, which runs argv when it got the pid wanted and ends at once
// otherwise. vfork: the pid range goes round in a few milliseconds, without
// a copy of the program's memory per child.
__attribute__((noinline)) pid_t childTrying(pid_t wanted, bool ownGroup, char *const *argv) {
    const pid_t child = vfork();
    if (child == 0) {
        if (getpid() != wanted) _exit(0);
        if (ownGroup) setpgid(0, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    return child;
}

}  // namespace

pid_t childWithPid(pid_t pid, int pidMax, bool ownGroup, const char *pausingProgram) {
    char *const argv[] = {const_cast<char *>(pausingProgram), const_cast<char *>("pause"),
                          const_cast<char *>("60000"), nullptr};
    for (int tries = 0; tries < 2 * pidMax; ++tries) {
        const pid_t child = childTrying(pid, ownGroup, argv);
        if (child < 0) return -1;
        if (child == pid) return stillRuns(child) ? child : -1;
        statusOf(child);
    }
    return -1;
}

}  // namespace kivtest
