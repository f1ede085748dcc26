// Liveness, stopping and release.
#include "kiv_process.h"
#include "os.h"

using namespace kiv::os;

namespace {

constexpr UINT kTerminatedExitCode = 256;

bool childRuns(const kiv_process *p) {
    DWORD status = 0;
    return GetExitCodeProcess(p->process, &status) && status == STILL_ACTIVE;
}

// The record holds its process handle only while it is alive: once the
// record lets go of the child (its end seen, terminated, detached) nothing
// could ever close the handle again, so it is closed here.
void forgetProcess(kiv_process *p) {
    if (p->process != nullptr) CloseHandle(p->process);
    p->process = nullptr;
}

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_isAlive(kiv_process *p) {
    if (p == nullptr || p->alive == 0) return 0;
    if (childRuns(p)) {
        p->alive = 1;
        return 1;
    }
    p->alive = 0;
    forgetProcess(p);
    return 0;
}

extern "C" intptr_t KIV_PROCESS_CALL kiv_process_getId(kiv_process *p) {
    return p != nullptr && p->alive == 1 ? reinterpret_cast<intptr_t>(p->process) : 0;
}

extern "C" void KIV_PROCESS_CALL kiv_process_stop(kiv_process *p, int mode) {
    if (p == nullptr || p->alive == 0) return;
    if (p->ownsConsole != 0) {
        FreeConsole();
        p->ownsConsole = 0;
    }
    if (mode == KIV_PROCESS_STOP_TERMINATE && childRuns(p))
        TerminateProcess(p->process, kTerminatedExitCode);
    // Both directions close before any wait, so that a child waiting for the
    // end of its input gets it.
    kiv_process_closeTo(p);
    kiv_process_closeFrom(p);
    if (mode == KIV_PROCESS_STOP_WAIT) {
        int status = 0;
        _cwait(&status, reinterpret_cast<intptr_t>(p->process), 0);  // closes the handle
        p->process = nullptr;
    } else {
        forgetProcess(p);
    }
    p->alive = 0;
}

extern "C" void KIV_PROCESS_CALL kiv_process_release(kiv_process *p, int mode) {
    if (p == nullptr) return;
    kiv_process_stop(p, mode);
    // A record whose end isAlive saw keeps its directions (stop leaves them
    // alone), and nothing could ever close them after this.
    kiv_process_closeTo(p);
    kiv_process_closeFrom(p);
    heapFree(p);  // the program and the vector live in the record's block
}
