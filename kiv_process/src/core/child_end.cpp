#include "child_end.h"

using namespace kiv::os;

namespace kiv::core {

void forgetProcess(HANDLE *process) {
    if (*process != nullptr) CloseHandle(*process);
    *process = nullptr;
}

bool waitAndForgetProcess(HANDLE *process, int *code, int *signal) {
    int status = 0;
    int endedBy = 0;
    // The runtime's wait closes the handle, whether or not it could read the code.
    const bool known = waitForEnd(&status, &endedBy, reinterpret_cast<intptr_t>(*process)) != -1;
    *process = nullptr;
    if (known) {
        *code = status;
        *signal = endedBy;
    }
    return known;
}

namespace {
constexpr int kEndNotSeen = 0;
constexpr int kCodeKnown = 1;
constexpr int kCodeUnknown = 2;

int knowledge(const kiv_process *p) { return __atomic_load_n(&p->exitKnown, __ATOMIC_ACQUIRE); }
}  // namespace

// The flag is written last and read first, so that a thread that finds it
// set reads the code that came with it.
void rememberExitCode(kiv_process *p, bool codeKnown, int code, int signal) {
    // A stop and a wait in two threads may both know it.
    if (codeKnown) {
        __atomic_store_n(&p->exitCode, code, __ATOMIC_RELAXED);
        __atomic_store_n(&p->endSignal, signal, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&p->exitKnown, codeKnown ? kCodeKnown : kCodeUnknown, __ATOMIC_RELEASE);
}

void forgetExitCode(kiv_process *p) { __atomic_store_n(&p->exitKnown, kEndNotSeen, __ATOMIC_RELEASE); }

bool endSeen(const kiv_process *p) { return knowledge(p) != kEndNotSeen; }

bool exitCodeKnown(const kiv_process *p) { return knowledge(p) == kCodeKnown; }

}  // namespace kiv::core
