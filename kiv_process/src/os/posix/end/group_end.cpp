// The wait for a killed group's members to have ended. SIGKILL only marks
// them: each still runs until the system has taken it through its exit,
// which on a loaded machine is milliseconds later, and a host that looks
// for them right after a terminating stop must find none running.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "end/process_group.h"
#include "fd_util.h"
#include "posix_os.h"

namespace kiv::os::posix {
namespace {

enum class Members { None, Running, Unknown };

// Whether /proc/<name>/stat shows a member of group that runs: anything but
// a zombie (ended, waiting for its parent to reap it) or a dead task. Only
// zombies of the group are left when the host is the reaper of orphans
// (PR_SET_CHILD_SUBREAPER) and does not reap, or the namespace's first
// process never does: they are gone for this wait.
bool runsInGroup(int proc, const char *name, pid_t group) {
    char path[32];
    if (std::strlen(name) > sizeof path - sizeof "/stat") return false;
    std::strcpy(path, name);
    std::strcat(path, "/stat");
    const int fd = retryOnInterrupt([&] { return openat(proc, path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return false;  // gone since the listing
    char stat[512];
    const ssize_t n = retryOnInterrupt([&] { return read(fd, stat, sizeof stat - 1); });
    close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    // "pid (name) S ppid pgrp ...": the name may hold anything, a ')'
    // included, so the fields are read after its last ')'.
    const char *end = std::strrchr(stat, ')');
    if (end == nullptr || end[1] == '\0' || end[2] == '\0') return false;
    const char state = end[2];
    char *field = nullptr;
    std::strtol(end + 3, &field, 10);  // the parent
    const long pgrp = std::strtol(field, &field, 10);
    if (pgrp != group || state == 'X' || state == 'x') return false;
    if (state != 'Z') return true;
    // A process whose first thread has ended shows as a zombie while its
    // other threads run on; the thread count, the 20th field, tells.
    long threads = 0;
    for (int at = 6; at <= 20; ++at) threads = std::strtol(field, &field, 10);
    return threads > 1;
}

// Whether proc is the /proc of this process's pid namespace: one mounted
// for another (a host that entered a namespace of its own and kept the old
// mount) lists the group under other numbers, so it would show none of it.
bool ownNamespace(int proc) {
    char self[24];
    const ssize_t n = readlinkat(proc, "self", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    char *end = nullptr;
    return std::strtol(self, &end, 10) == static_cast<long>(getpid()) && *end == '\0';
}

// What /proc says of the group, listed by the system call itself: the C
// library's directory stream would allocate beside the library's heap.
Members membersByProc(pid_t group) {
    const int proc = retryOnInterrupt([] { return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (proc < 0) return Members::Unknown;
    // A sandbox may put an empty directory where /proc was: no member shows
    // there, and none is thereby gone.
    struct statfs system;
    if (fstatfs(proc, &system) != 0 || system.f_type != PROC_SUPER_MAGIC || !ownNamespace(proc)) {
        close(proc);
        return Members::Unknown;
    }
    // An entry as getdents64 lays it out; the name runs to its zero byte.
    struct Entry {
        unsigned long long inode;
        long long offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    Members found = Members::None;
    alignas(Entry) char entries[4096];
    while (found == Members::None) {
        const long n = syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) found = Members::Unknown;
        if (n <= 0) break;
        for (long at = 0; at < n && found == Members::None;) {
            const auto *entry = reinterpret_cast<const Entry *>(entries + at);
            at += entry->length;
            if (entry->name[0] >= '1' && entry->name[0] <= '9' && runsInGroup(proc, entry->name, group))
                found = Members::Running;
        }
    }
    close(proc);
    return found;
}

// None when no process is in the group at all, zombies included (the
// common answer: the system reaps the orphans of a killed group at once);
// else what /proc says of those left.
Members membersOf(pid_t group) {
    if (kill(-group, 0) != 0 && errno == ESRCH) return Members::None;
    return membersByProc(group);
}

void pauseFor(long microseconds) {
    timespec pause{0, microseconds * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Waits until no process of the job's group runs any more (none is left in
// it, or those left are zombies), at most milliseconds; true when none runs,
// at once when no termination of the job reached a process. It looks by the
// group's id: where the group has emptied and its id gone to another group
// meanwhile, it waits for that one, to its limit, and never signals it.
// Without /proc a zombie left in the group (its reaper does not reap) cannot
// be told from a member that runs, and the wait takes its whole limit.
bool waitForGroupEnd(JobHandle *job, int milliseconds) {
    ProcessHandle *leader = job->leader;
    if (leader == nullptr || !job->membersKilled) return true;
    const pid_t group = leader->pid;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // Short pauses first: a killed process is usually gone within one.
    for (long pauseUs = 50;; pauseUs = pauseUs < 2000 ? pauseUs * 2 : pauseUs) {
        // The leader is the library's child: its zombie, once reaped, no
        // longer keeps the group from being empty. One kept for the group's
        // id stays, and /proc tells it from a member that runs.
        DWORD code = 0;
        GetExitCodeProcess(leader, &code);
        const Members members = membersOf(group);
        if (members == Members::None) return true;
        if (Clock::now() >= deadline) return false;
        // Without /proc a zombie cannot be told from a running member: the
        // wait goes on while any is in the group, up to the deadline.
        pauseFor(pauseUs);
    }
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

BOOL waitForJobEnd(HANDLE jobHandle, DWORD milliseconds) {
    posix::Handle *job = posix::asHandle(jobHandle);
    if (job == nullptr || job->kind != posix::HandleKind::Job) {
        errno = EINVAL;
        return FALSE;
    }
    return posix::waitForGroupEnd(static_cast<posix::JobHandle *>(job), static_cast<int>(milliseconds)) ? TRUE
                                                                                                           : FALSE;
}

}  // namespace kiv::os
