// The runtime's process wait, made of the kernel calls it stands for. The
// library relies on the wait closing the process handle once the child has
// ended; Wine's msvcrt waits and stores the status but leaves the handle
// open, so a host that waited for a thousand children held a thousand
// process handles. Built here, the promise holds on every runtime.
#include "win32_os.h"

namespace kiv::os {

intptr_t waitForEnd(int *status, int *signal, intptr_t process) {
    const HANDLE handle = reinterpret_cast<HANDLE>(process);
    if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
        errno = ECHILD;
        return -1;
    }
    // Once the child has ended the handle is closed, whether or not its
    // code can be read: nothing would ever close it otherwise.
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(handle, &code);
    ::CloseHandle(handle);
    if (!known) {
        errno = ECHILD;
        return -1;
    }
    if (status != nullptr) *status = static_cast<int>(code);
    if (signal != nullptr) *signal = 0;
    return process;
}

}  // namespace kiv::os
