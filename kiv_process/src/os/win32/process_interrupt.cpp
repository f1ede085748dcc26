// Asking a child to end, through the console.
#include "win32_os.h"

namespace kiv::os {

BOOL askProcessToEnd(HANDLE process, BOOL wholeGroup) {
    if (!wholeGroup) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The group's id is its head's process id, which names no other process
    // while the record holds the child's handle. 0 would name every process
    // of the console, the host among them.
    const DWORD group = GetProcessId(process);
    return group != 0 && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group);
}

}  // namespace kiv::os
