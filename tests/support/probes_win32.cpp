// Counting what a Windows host holds: its handles. Ended children leave no
// zombie there.
#include <windows.h>

#include "test_support.h"

namespace kivtest {

int openDescriptorCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

int zombieChildren() { return 0; }

bool processRuns(long pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    DWORD code = 0;
    const bool runs = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return runs;
}

}  // namespace kivtest
