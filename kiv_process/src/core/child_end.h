// The end of a child as the core sees it: the code a terminated child
// reports, letting go of the process handle, and the exit code the record
// remembers. Shared by the start (which may have to end the child it just
// made) and the lifetime operations.
#pragma once

#include "kiv_process.h"
#include "os/os.h"

namespace kiv::core {

// The exit code of a child that the library terminates.
constexpr kiv::os::UINT kTerminatedExitCode = 256;

// Lets go of the process handle in *process, if any, and clears the field:
// the handle is closed without waiting (on Linux a child that still runs is
// reaped later, as a detached one).
void forgetProcess(kiv::os::HANDLE *process);

// Waits without time-out for the child of *process to end, closes the
// handle and clears the field. True with *code and *signal set when the
// code is known.
bool waitAndForgetProcess(kiv::os::HANDLE *process, int *code, int *signal);

// What the record knows of its last child's end, which kiv_process_wait,
// kiv_process_getExitCode and kiv_process_getEndSignal answer from: it ended
// with code and signal (or with a code that could not be read), or its end
// has not been seen.
void rememberExitCode(kiv_process *p, bool codeKnown, int code, int signal);
void forgetExitCode(kiv_process *p);
bool endSeen(const kiv_process *p);
bool exitCodeKnown(const kiv_process *p);

}  // namespace kiv::core
