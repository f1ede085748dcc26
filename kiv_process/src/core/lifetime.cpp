// Liveness, the wait for the end, stopping and release.
//
// The process handle is used only through the record's process gate
// (use_gate.h): every call that reads or uses it gets in first, the call that
// retires the record (a stop, or the isAlive or wait that sees the end) shuts
// the gate, and the handle is closed by the last one to leave, so a query or
// wait in one thread never uses a handle that a stop in another has closed.

#include "base/deadline.h"
#include "child_end.h"
#include "direction.h"
#include "kiv_process.h"
#include "os/os.h"
#include "record_gates.h"
#include "use_gate.h"

using namespace kiv::os;
using namespace kiv::core;

namespace {

// True with the code in *code once the child has ended; a failed query
// counts as an end whose code is unknown. Where a child may exit with the
// code that also means "still active", the process handle decides: a
// terminating stop must not take such an ended child for a running one and
// end it again under another code.
bool childEnded(const kiv_process *p, bool *codeKnown, DWORD *code) {
    *code = 0;
    *codeKnown = GetExitCodeProcess(p->process, code) != FALSE && *code != STILL_ACTIVE;
    if (*codeKnown || *code != STILL_ACTIVE) return true;
    if (!kStillActiveMayBeACode || WaitForSingleObject(p->process, 0) != WAIT_OBJECT_0) return false;
    // Read again: the child may have ended between the query and the wait.
    *codeKnown = GetExitCodeProcess(p->process, code) != FALSE;
    return true;
}

// The platform's wait with a time-out, never returning before the time is
// up: a wait measured in timer ticks may end up to one tick early.
DWORD waitNoShorterThan(HANDLE process, int milliseconds) {
    if (milliseconds < 0) return WaitForSingleObject(process, INFINITE);
    if (milliseconds == 0) return WaitForSingleObject(process, 0);  // one look, no time to keep
    const Deadline deadline(milliseconds);
    for (;;) {
        const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(milliseconds));
        if (waited != WAIT_TIMEOUT) return waited;
        milliseconds = deadline.left();
        if (milliseconds == 0) return WAIT_TIMEOUT;
    }
}

// How long a terminating stop waits for the group's processes to have
// ended. The kill is certain, the end comes at the system's pace: on a
// loaded machine a member still runs milliseconds after the kill, and one
// that the system holds (an uninterruptible wait on a hung disk) runs until
// it lets go. The stop returns after this at the latest.
constexpr DWORD kGroupEndMs = 1000;

// A terminating stop ends what is left of the child's group, whether the
// child itself still runs or not: a background process it started may hold
// the pipes. It returns once they have ended, so that a host that looks
// right after finds none running. In any mode the record lets go of the group then; what runs in
// it after a waiting or detaching stop is no longer the record's. Two stops
// in two threads may both get here: the one that takes the group closes it.
// A job that ends with the host ends its processes when its last handle
// closes: a stop that leaves the child running leaves the handle to the
// host's end, so that the child ends with the host, not with the record.
void releaseGroup(kiv_process *p, int mode) {
    void *const group = __atomic_exchange_n(&p->group, nullptr, __ATOMIC_ACQ_REL);
    if (group == nullptr) return;
    if (mode == KIV_PROCESS_STOP_TERMINATE && TerminateJobObject(group, kTerminatedExitCode))
        waitForJobEnd(group, kGroupEndMs);
    const bool leftRunning = mode != KIV_PROCESS_STOP_TERMINATE && mode != KIV_PROCESS_STOP_WAIT;
    if (leftRunning && kEndWithHostByJob && (p->flags & KIV_PROCESS_END_WITH_HOST) != 0) return;
    CloseHandle(group);
}

// The record holds its process handle only while it is alive: once the
// record lets go of the child (its end seen, terminated, detached) nothing
// could ever close the handle again, so the last call to leave the gate
// closes it.
ProcessUse useOfProcess(kiv_process *p) { return useOfProcessHandle(p); }

void markNotAlive(kiv_process *p) { __atomic_store_n(&p->alive, 0, __ATOMIC_RELEASE); }

// The end of the child, seen by a query or a wait inside the gate. The
// record lets go of the child unless a stop in another thread is doing that
// already; the code is kept either way (the stop keeps the same one, or
// lets go of a child that this call saw end first).
template <typename Use> void sawEnd(kiv_process *p, Use &use, bool codeKnown, DWORD code) {
    rememberExitCode(p, codeKnown, static_cast<int>(code), processEndSignal(p->process));
    if (use.shut()) markNotAlive(p);
}

// Signalled: the child has ended, whatever code it reports (on Windows a
// code of 259 reads as "still active" to the query, and is the code all the
// same). A failed wait counts as an end, as a failed query does for isAlive.
void sawEndOfWait(kiv_process *p, ProcessUse &use, DWORD waited) {
    DWORD code = 0;
    const bool codeKnown = waited == WAIT_OBJECT_0 && GetExitCodeProcess(p->process, &code) != FALSE;
    sawEnd(p, use, codeKnown, code);
}

// Inside the gate: whether the child has ended, by a query that does not
// wait. If it has, its end is seen (sawEnd): isAlive and interrupt both see
// an ended child so.
bool seeEndByQuery(kiv_process *p, ProcessUse &use) {
    bool codeKnown = false;
    DWORD code = 0;
    if (!childEnded(p, &codeKnown, &code)) return false;
    sawEnd(p, use, codeKnown, code);
    return true;
}

}  // namespace

namespace kiv::core {

void ForgetProcessHandle::operator()() const { forgetProcess(&p->process); }

bool seeEndNow(kiv_process *p, ProcessUse &use) {
    const DWORD waited = WaitForSingleObject(p->process, 0);
    if (waited == WAIT_TIMEOUT) return false;
    sawEndOfWait(p, use, waited);
    return true;
}

}  // namespace kiv::core

extern "C" int KIV_PROCESS_CALL kiv_process_isAlive(kiv_process *p) {
    if (p == nullptr) return 0;
    auto use = useOfProcess(p);
    if (!use) return 0;
    return seeEndByQuery(p, use) ? 0 : 1;
}

extern "C" int KIV_PROCESS_CALL kiv_process_wait(kiv_process *p, int milliseconds) {
    if (p == nullptr) return -1;
    if (endSeen(p)) return 1;
    auto use = useOfProcess(p);
    // Not alive; or a stop in another thread has begun, and the end is
    // known once it has seen it.
    if (!use) return endSeen(p) ? 1 : -1;
    const DWORD waited = waitNoShorterThan(p->process, milliseconds);
    if (waited == WAIT_TIMEOUT) return 0;
    sawEndOfWait(p, use, waited);
    return 1;
}

extern "C" int KIV_PROCESS_CALL kiv_process_getExitCode(kiv_process *p, int *code) {
    if (p == nullptr || code == nullptr) return 0;
    if (!exitCodeKnown(p)) return 0;
    *code = __atomic_load_n(&p->exitCode, __ATOMIC_RELAXED);
    return 1;
}

extern "C" int KIV_PROCESS_CALL kiv_process_getEndSignal(kiv_process *p, int *signal) {
    if (p == nullptr || signal == nullptr) return 0;
    if (!exitCodeKnown(p)) return 0;
    *signal = __atomic_load_n(&p->endSignal, __ATOMIC_RELAXED);
    return 1;
}

extern "C" int KIV_PROCESS_CALL kiv_process_getPid(kiv_process *p) {
    if (p == nullptr) return 0;
    auto use = useOfProcess(p);
    return use ? static_cast<int>(GetProcessId(p->process)) : 0;
}

extern "C" intptr_t KIV_PROCESS_CALL kiv_process_getId(kiv_process *p) {
    if (p == nullptr) return 0;
    auto use = useOfProcess(p);
    return use ? reinterpret_cast<intptr_t>(p->process) : 0;
}

extern "C" int KIV_PROCESS_CALL kiv_process_interrupt(kiv_process *p) {
    if (p == nullptr) return 0;
    auto use = useOfProcess(p);
    if (!use || seeEndByQuery(p, use)) return 0;  // nothing left to ask
    // Inside the gate the handle is the child's, whatever a stop in another
    // thread does; the group is reached through the child, not through the
    // record's group handle, which such a stop may close meanwhile.
    const BOOL wholeGroup = (p->flags & KIV_PROCESS_OWN_GROUP) != 0 ? TRUE : FALSE;
    return askProcessToEnd(p->process, wholeGroup) ? 1 : 0;
}

extern "C" void KIV_PROCESS_CALL kiv_process_stop(kiv_process *p, int mode) {
    if (p == nullptr) return;
    auto use = useOfProcess(p);
    if (!use || !use.shut()) {
        // Not alive (the child's end was seen, but its group may still hold
        // the pipes), or another stop, isAlive or wait got there first and
        // does what is left.
        if (mode == KIV_PROCESS_STOP_TERMINATE) releaseGroup(p, mode);
        return;
    }
    markNotAlive(p);
    if (p->ownsConsole != 0) {
        // The console's end is no reason for the host's standard handles to
        // change: they are the host's own again after every start.
        HANDLE standard[kDirectionCount];
        for (std::size_t i = 0; i < kDirectionCount; ++i) standard[i] = GetStdHandle(kDirections[i]->standardHandle);
        FreeConsole();
        for (std::size_t i = 0; i < kDirectionCount; ++i) SetStdHandle(kDirections[i]->standardHandle, standard[i]);
        p->ownsConsole = 0;
    }
    if (mode == KIV_PROCESS_STOP_TERMINATE) {
        bool codeKnown = false;
        DWORD code = 0;
        if (!childEnded(p, &codeKnown, &code)) {
            // A child that ends on its own between the query and the kill
            // keeps its code where the platform refuses the kill.
            if (TerminateProcess(p->process, kTerminatedExitCode)) {
                codeKnown = true;
                code = kTerminatedExitCode;
            } else {
                childEnded(p, &codeKnown, &code);
            }
        }
        rememberExitCode(p, codeKnown, static_cast<int>(code), processEndSignal(p->process));
    }
    // The child first, so that its exit code is the terminating stop's; then
    // the rest of its group, before the closes, which on Windows wait for a
    // transfer that only the group's end may finish.
    if (mode != KIV_PROCESS_STOP_WAIT) releaseGroup(p, mode);
    // The directions close before any wait, so that a child waiting for the
    // end of its input gets it.
    closeDirections(p);
    if (mode == KIV_PROCESS_STOP_WAIT) {
        // The wait closes the handle, so the calls still inside leave first:
        // queries at once, a wait in another thread when the child ends.
        use.takeOver();
        int code = 0;
        int signal = 0;
        const bool codeKnown = waitAndForgetProcess(&p->process, &code, &signal);
        rememberExitCode(p, codeKnown, code, signal);
        releaseGroup(p, mode);
    }
    // Otherwise the last call to leave the gate, this one or a query or wait
    // in another thread, closes the handle.
}

extern "C" void KIV_PROCESS_CALL kiv_process_release(kiv_process *p, int mode) {
    if (p == nullptr) return;
    kiv_process_stop(p, mode);
    releaseGroup(p, mode);  // after the end was seen, stop left it to release
    // A record whose end isAlive saw keeps its directions (stop leaves them
    // alone), and nothing could ever close them after this.
    closeDirections(p);
    heapFree(p->directory);
    heapFree(p->environment);
    heapFree(p->environmentChanges);
    for (char *path : p->streamPath) heapFree(path);
    heapFree(p);  // the program and the vector live in the record's block
}
