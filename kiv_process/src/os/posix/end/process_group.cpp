// Job objects over process groups: CreateJobObjectA and TerminateJobObject,
// and the child that a new job takes as its group.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "end/child_liveness.h"
#include "end/process_end.h"
#include "end/process_group.h"

namespace kiv::os::posix {
namespace {

// pidfd_send_signal's scope flag (Linux 6.9) for the process group whose
// id is the pidfd's process: the kernel finds the group by the pid it holds,
// not by the number, so a group that got the same number is never reached.
constexpr unsigned kSignalProcessGroup = 1u << 2;

// Whether the kernel signals groups through pidfds, asked once, with the
// first leader that has a pidfd. A kernel that does not know the flag
// refuses it (EINVAL) before it looks for the group, so an empty group
// (ESRCH: the host has reaped the leader already) is an answer as good.
enum GroupSignals { NotAsked, Exact, ByIdOnly };
std::atomic<int> groupSignals{NotAsked};

bool groupsSignalledExactly(const ProcessHandle *leader) {
    if (leader->fd < 0) return false;
    int known = groupSignals.load(std::memory_order_relaxed);
    if (known == NotAsked) {
        const bool exact =
            syscall(SYS_pidfd_send_signal, leader->fd, 0, nullptr, kSignalProcessGroup) == 0 || errno == ESRCH;
        known = exact ? Exact : ByIdOnly;
        groupSignals.store(known, std::memory_order_relaxed);
    }
    return known == Exact;
}

}  // namespace

int signalJobGroup(JobHandle *job, int signal) {
    ProcessHandle *leader = job->leader;
    if (leader == nullptr) return ESRCH;
    std::lock_guard<SmallLock> guard(leader->lock);
    return signalGroupLocked(leader, signal);
}

int signalGroupLocked(ProcessHandle *leader, int signal) {
    if (!leader->keepZombie) {
        if (syscall(SYS_pidfd_send_signal, leader->fd, signal, nullptr, kSignalProcessGroup) == 0) return 0;
        if (errno == ESRCH) return ESRCH;
        // Refused after all (a filter installed since it was asked): the id,
        // as below, but only while the leader is unreaped.
    }
    if (reapedState(leader->fd, leader->pid) == Reaped::Yes) return ESRCH;
    return kill(-leader->pid, signal) == 0 ? 0 : errno;
}

bool joinJob(HANDLE jobHandle, ProcessHandle *leader) {
    Handle *job = asHandle(jobHandle);
    if (job == nullptr || job->kind != HandleKind::Job) {
        errno = EINVAL;
        return false;
    }
    auto *j = static_cast<JobHandle *>(job);
    // A process can be put into a group only before it runs: one that made
    // itself the head of its own group then is the job's group. Nothing is
    // asked of the system now, when the child may have run, ended and been
    // reaped by the host already.
    if (j->leader != nullptr || !leader->ownGroup) {
        errno = EPERM;
        return false;
    }
    holdAsGroupLeader(leader, !groupsSignalledExactly(leader));
    j->leader = leader;
    return true;
}

void closeJobHandle(JobHandle *job) {
    if (job->leader != nullptr) letGoOfGroup(job->leader);
    job->~JobHandle();
    heapFree(job);
}

}  // namespace kiv::os::posix

namespace kiv::os {

HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES * /*attributes*/, const char *name) {
    if (name != nullptr) {  // named jobs are shared across processes; none here
        errno = EINVAL;
        return nullptr;
    }
    void *memory = heapAllocate(sizeof(posix::JobHandle));
    if (memory == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *job = new (memory) posix::JobHandle{};
    job->kind = posix::HandleKind::Job;
    job->fd = -1;
    return job;
}

BOOL TerminateJobObject(HANDLE jobHandle, UINT /*exitCode: each process reports its kill*/) {
    posix::Handle *job = posix::asHandle(jobHandle);
    if (job == nullptr || job->kind != posix::HandleKind::Job) {
        errno = EINVAL;
        return FALSE;
    }
    auto *j = static_cast<posix::JobHandle *>(job);
    const int rc = posix::signalJobGroup(j, SIGKILL);
    if (rc == 0) j->membersKilled = true;
    if (rc == 0 || rc == ESRCH) return TRUE;
    errno = rc;
    return FALSE;
}

}  // namespace kiv::os
