// CreateJobObjectA, AssignProcessToJobObject, TerminateJobObject and
// ResumeThread over process groups.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "process_group.h"

namespace kiv::os::posix {

void closeJobHandle(JobHandle *job) {
    job->~JobHandle();
    heapFree(job);
}

}  // namespace kiv::os::posix

namespace kiv::os {

DWORD ResumeThread(HANDLE /*thread*/) { return 0; }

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

BOOL AssignProcessToJobObject(HANDLE jobHandle, HANDLE processHandle) {
    posix::Handle *job = posix::asHandle(jobHandle);
    posix::Handle *process = posix::asHandle(processHandle);
    if (job == nullptr || job->kind != posix::HandleKind::Job || process == nullptr ||
        process->kind != posix::HandleKind::Process) {
        errno = EINVAL;
        return FALSE;
    }
    auto *j = static_cast<posix::JobHandle *>(job);
    const pid_t pid = static_cast<posix::ProcessHandle *>(process)->pid;
    // A process can be put into a group only before it execs; one spawned
    // as the head of its own group is the job's group already.
    if (j->group != 0 || getpgid(pid) != pid) {
        errno = EPERM;
        return FALSE;
    }
    j->group = pid;
    return TRUE;
}

BOOL TerminateJobObject(HANDLE jobHandle, UINT /*exitCode: each process reports its kill*/) {
    posix::Handle *job = posix::asHandle(jobHandle);
    if (job == nullptr || job->kind != posix::HandleKind::Job) {
        errno = EINVAL;
        return FALSE;
    }
    const pid_t group = static_cast<posix::JobHandle *>(job)->group;
    // An empty group has no id any more; a new group could take that id only
    // once the system has handed out its whole range of process ids since,
    // and the record lets go of its group at the first terminating stop.
    if (group == 0 || kill(-group, SIGKILL) == 0 || errno == ESRCH) return TRUE;
    return FALSE;
}

}  // namespace kiv::os
