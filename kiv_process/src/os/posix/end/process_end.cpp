// The end of a child: exit status, termination, waiting, and the orphans
// whose handles were closed while they still ran.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "base/deadline.h"
#include "base/kept_blocks.h"
#include "end/child_liveness.h"
#include "end/process_end.h"
#include "end/process_group.h"
#include "fd_util.h"
#include "locks/process_locks.h"
#include "locks/small_lock.h"

namespace kiv::os::posix {
namespace {

// Codes that a child ended by a signal reports: 128 plus the signal number,
// as shells report it. The library's own termination reports the code that
// TerminateProcess was given instead.
constexpr DWORD kSignalBase = 128;

// A child sent SIGKILL ends within moments unless the kernel holds it (an
// uninterruptible wait, a stopped tracer): this long and no longer is it
// waited for before it goes to the orphans.
constexpr int kKilledChildGraceMs = 20;

// A host has a handle open for each child it has not let go of yet: most
// have few.
KeptBlocks<kProcessHandleRoom, 16> processRooms;

ProcessHandle *orphans = nullptr;  // chained through next, under orphansLock
// How many are on the list, so that a sweep with none to do takes no lock.
std::atomic<int> orphanCount{0};

void recordStatus(ProcessHandle *h, const siginfo_t &info) {
    h->endSignal = info.si_code == CLD_EXITED ? 0 : info.si_status;
    if (info.si_code == CLD_EXITED)
        h->exitCode = static_cast<DWORD>(info.si_status);
    else if (!h->terminated || info.si_status != SIGKILL)  // else keep TerminateProcess's code
        h->exitCode = kSignalBase + static_cast<DWORD>(info.si_status);
    // The pidfd stays until the handle is closed: another thread may be
    // polling it for the end at this moment.
    h->reaped = true;
}

// Reaps the child if it has ended (only reads its end while its group's
// job keeps the zombie). Returns false when the child cannot be waited for
// at all (someone else reaped it: a host that ignores SIGCHLD, or one that
// waits for any child). Called with the handle's lock held.
bool reap(ProcessHandle *h) {
    if (h->reaped) return true;
    // Without an ended child a look that does not wait leaves the record as
    // it was: only si_pid, cleared here, tells the two apart.
    siginfo_t info;
    info.si_pid = 0;
    const bool keep = h->groupHeld && h->keepZombie;
    if (waitForChild(h->fd, h->pid, &info, WNOHANG | (keep ? WNOWAIT : 0)) != 0) return false;
    if (info.si_pid != 0) {
        recordStatus(h, info);
        h->keptZombie = keep;
    }
    return true;
}

bool reapLocked(ProcessHandle *h) {
    std::lock_guard<SmallLock> guard(h->lock);
    return reap(h);
}

bool reapedLocked(ProcessHandle *h) {
    std::lock_guard<SmallLock> guard(h->lock);
    return h->reaped;
}

// Nothing is left to wait for: the child is reaped, or cannot be waited for.
bool nothingToWaitFor(ProcessHandle *h) {
    std::lock_guard<SmallLock> guard(h->lock);
    return !reap(h) || h->reaped;
}

// Drops one hold: the last frees the handle (with its pidfd).
void release(ProcessHandle *h) {
    if (h->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (h->fd >= 0) close(h->fd);
    h->~ProcessHandle();
    processRooms.giveBack(h);
}

ProcessHandle *asProcess(HANDLE handle) {
    Handle *h = asHandle(handle);
    return h != nullptr && h->kind == HandleKind::Process ? static_cast<ProcessHandle *>(h)
                                                          : nullptr;
}

}  // namespace

void *makeProcessRoom() { return processRooms.take(); }

void freeProcessRoom(void *room) {
    if (room != nullptr) processRooms.giveBack(room);
}

ProcessHandle *makeProcessHandle(pid_t pid, int pidfd, void *memory) {
    auto *h = new (memory) ProcessHandle{};
    h->kind = HandleKind::Process;
    h->fd = pidfd;
    h->pid = pid;
    h->holders.store(1, std::memory_order_relaxed);
    return h;
}

void holdAsGroupLeader(ProcessHandle *h, bool keepZombie) {
    h->holders.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<SmallLock> guard(h->lock);
    h->groupHeld = true;
    h->keepZombie = keepZombie;
}

void letGoOfGroup(ProcessHandle *h) {
    {
        std::lock_guard<SmallLock> guard(h->lock);
        h->groupHeld = false;
        if (h->keptZombie) {
            siginfo_t info;
            waitForChild(h->fd, h->pid, &info, WNOHANG);
            h->keptZombie = false;
        }
    }
    release(h);
}

void closeProcessHandle(ProcessHandle *h) {
    reapOrphans();
    // A child that was sent SIGKILL is gone within moments: a short wait here
    // leaves neither a zombie nor a pidfd behind a terminated child, and the
    // bound keeps a terminating stop from ever blocking on the end.
    if (h->terminated && !reapedLocked(h)) {
        if (h->fd >= 0 && pidfdsPollable()) {
            pollfd ended{h->fd, POLLIN, 0};
            pollFor(&ended, 1, kKilledChildGraceMs);
        } else {
            for (int waited = 0; waited < kKilledChildGraceMs && reapLocked(h) && !reapedLocked(h); ++waited)
                poll(nullptr, 0, 1);
        }
    }
    if (nothingToWaitFor(h)) {
        release(h);
        return;
    }
    std::lock_guard<SmallLock> guard(orphansLock);
    h->next = orphans;
    orphans = h;
    orphanCount.fetch_add(1);
}

int processEndFd(HANDLE process) {
    ProcessHandle *h = asProcess(process);
    // Set when the handle is made and kept until it is freed: read without
    // the lock.
    return h != nullptr ? h->fd : -1;
}

void reapOrphans() {
    if (orphanCount.load() == 0) return;
    std::lock_guard<SmallLock> guard(orphansLock);
    ProcessHandle **link = &orphans;
    while (*link != nullptr) {
        ProcessHandle *h = *link;
        if (!reapLocked(h) || reapedLocked(h)) {
            *link = h->next;
            release(h);
            orphanCount.fetch_sub(1);
        } else {
            link = &h->next;
        }
    }
}

}  // namespace kiv::os::posix

namespace kiv::os {

BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode) {
    posix::ProcessHandle *h = posix::asProcess(process);
    if (h == nullptr || exitCode == nullptr) return FALSE;
    std::lock_guard<posix::SmallLock> guard(h->lock);
    if (!posix::reap(h)) return FALSE;
    *exitCode = h->reaped ? h->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetProcessId(HANDLE process) {
    posix::ProcessHandle *h = posix::asProcess(process);
    return h != nullptr ? static_cast<DWORD>(h->pid) : 0;
}

int processEndSignal(HANDLE process) {
    posix::ProcessHandle *h = posix::asProcess(process);
    if (h == nullptr) return 0;
    std::lock_guard<posix::SmallLock> guard(h->lock);
    if (h->reaped) return h->endSignal;
    return h->terminated ? SIGKILL : 0;
}

std::intptr_t endWaitable(HANDLE process) {
    const int pidfd = process != nullptr && posix::pidfdsPollable() ? posix::processEndFd(process) : -1;
    return pidfd >= 0 ? pidfd : -1;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    posix::ProcessHandle *h = posix::asProcess(process);
    if (h == nullptr) return FALSE;
    std::lock_guard<posix::SmallLock> guard(h->lock);
    if (h->reaped) return FALSE;
    if (posix::signalChild(h->fd, h->pid, SIGKILL) != 0) return FALSE;
    h->terminated = true;
    h->exitCode = exitCode;
    return TRUE;
}

BOOL askProcessToEnd(HANDLE process, BOOL wholeGroup) {
    posix::ProcessHandle *h = posix::asProcess(process);
    if (h == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    std::lock_guard<posix::SmallLock> guard(h->lock);
    if (h->reaped) {
        errno = ESRCH;
        return FALSE;
    }
    if (!wholeGroup) return posix::signalChild(h->fd, h->pid, SIGTERM) == 0 ? TRUE : FALSE;
    const int rc = posix::signalGroupLocked(h, SIGTERM);
    if (rc != 0) errno = rc;
    return rc == 0 ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    posix::ProcessHandle *h = posix::asProcess(handle);
    if (h == nullptr) return WAIT_FAILED;
    // The clock is read only once the first look has found the child
    // running: a look without waiting (a run's, once its child has ended)
    // never reads it.
    std::optional<Deadline> deadline;
    for (;;) {
        int pidfd = -1;
        {
            std::lock_guard<posix::SmallLock> guard(h->lock);
            if (!posix::reap(h)) return WAIT_FAILED;
            if (h->reaped) return WAIT_OBJECT_0;
            pidfd = h->fd;
        }
        if (milliseconds == 0) return WAIT_TIMEOUT;
        if (!deadline) deadline.emplace(milliseconds == INFINITE ? -1 : static_cast<long long>(milliseconds));
        // An interrupted poll comes back here with less time left.
        int slice = deadline->left();
        if (slice == 0) return WAIT_TIMEOUT;
        if (pidfd < 0 || !posix::pidfdsPollable()) {
            slice = slice < 0 || slice > posix::kEndLookupMs ? posix::kEndLookupMs : slice;
            poll(nullptr, 0, slice);
        } else {
            pollfd ended{pidfd, POLLIN, 0};
            poll(&ended, 1, slice);
        }
    }
}

std::intptr_t waitForEnd(int *status, int *signal, std::intptr_t process) {
    posix::ProcessHandle *h = posix::asProcess(reinterpret_cast<HANDLE>(process));
    if (h == nullptr) {
        errno = ECHILD;
        return -1;
    }
    posix::reapOrphans();
    // The end is waited for without the lock (a job may signal the group
    // meanwhile), then reaped under it.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    bool waited = posix::reapedLocked(h) || posix::waitForChild(h->fd, h->pid, &info, WNOWAIT) == 0;
    waited = waited && posix::reapLocked(h) && posix::reapedLocked(h);
    if (waited && status != nullptr) *status = static_cast<int>(h->exitCode);
    if (waited && signal != nullptr) *signal = h->endSignal;
    posix::release(h);
    return waited ? process : -1;
}

}  // namespace kiv::os
