// What a Windows host holds: its handles and its standard handles. Ended
// children leave no zombie there.
#include <windows.h>

#include <cstdint>

#include "host_state.h"

namespace kivtest {

// Counted by asking after every handle value a process of this size can
// hold (handles are multiples of 4, handed out lowest first): Wine's
// GetProcessHandleCount answers 0 whatever is open, which would make every
// comparison of counts pass.
int openDescriptorCount() {
    int count = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

std::string standardStreams() {
    std::string all;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        all += std::to_string(reinterpret_cast<uintptr_t>(GetStdHandle(which))) + " ";
    return all;
}

std::vector<long> childProcesses() { return {}; }

int zombieChildren() { return 0; }

int runningChildren() { return 0; }

bool processRuns(long pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    DWORD code = 0;
    const bool runs = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return runs;
}

std::string describeProcesses(const std::vector<long> &pids) {
    std::string s;
    for (long pid : pids) s += (s.empty() ? "" : "; ") + std::to_string(pid);
    return s.empty() ? "(none)" : s;
}

}  // namespace kivtest
