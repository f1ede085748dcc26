// Counting what a Windows host holds: its handles. Ended children leave no
// zombie there.
#include <windows.h>

#include <string>

#include "test_support.h"

namespace kivtest {

int openDescriptorCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

int zombieChildren() { return 0; }

std::string inheritedDescriptors() { return ""; }

bool processRuns(long pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    DWORD code = 0;
    const bool runs = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return runs;
}

std::string standardStreams() {
    std::string all;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        all += std::to_string(reinterpret_cast<uintptr_t>(GetStdHandle(which))) + " ";
    return all;
}

}  // namespace kivtest
