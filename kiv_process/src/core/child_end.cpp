#include "child_end.h"

using namespace kiv::os;

namespace kiv::core {

void forgetProcess(HANDLE *process) {
    if (*process != nullptr) CloseHandle(*process);
    *process = nullptr;
}

bool waitAndForgetProcess(HANDLE *process, int *code) {
    int status = 0;
    // The runtime's wait closes the handle, whether or not it could read the code.
    const bool known = _cwait(&status, reinterpret_cast<intptr_t>(*process), 0) != -1;
    *process = nullptr;
    if (known) *code = status;
    return known;
}

// The flag is written last and read first, so that a thread that finds it
// set reads the code that came with it.
void rememberExitCode(kiv_process *p, int code) {
    p->exitCode = code;
    __atomic_store_n(&p->exitKnown, 1, __ATOMIC_RELEASE);
}

void forgetExitCode(kiv_process *p) { __atomic_store_n(&p->exitKnown, 0, __ATOMIC_RELEASE); }

}  // namespace kiv::core
