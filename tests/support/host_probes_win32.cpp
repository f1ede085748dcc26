// What a Windows host holds: its handles and its standard handles. Ended
// children leave no zombie there.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "host_state.h"

namespace kivtest {

namespace {
// The kind of object a handle names ("Event", "File", "Thread"), as the
// system's object manager calls it; "?" where it does not say.
std::string handleType(HANDLE h) {
    union {
        PUBLIC_OBJECT_TYPE_INFORMATION info;
        char space[1024];
    } answer;
    ULONG length = 0;
    if (NtQueryObject(h, ObjectTypeInformation, &answer, sizeof answer, &length) < 0) return "?";
    std::string name;
    const UNICODE_STRING &type = answer.info.TypeName;
    for (USHORT i = 0; i < type.Length / sizeof(WCHAR); ++i)
        name += type.Buffer[i] < 128 ? static_cast<char>(type.Buffer[i]) : '?';
    return name;
}
}  // namespace

// Listed by asking after every handle value a process of this size can
// hold (handles are multiples of 4, handed out lowest first): Wine's
// GetProcessHandleCount answers 0 whatever is open, which would make every
// comparison of counts pass.
//
// Events are left out. The library makes none, but the threads runtime
// makes one for a lock the first time two threads meet at it and keeps it
// while the lock lives: a static lock's for the whole program, and a
// thread's own when its join meets its exit, in the thread record the
// runtime keeps for its next thread. Which test sees that is a matter of
// timing on a loaded machine.
std::vector<int> heldDescriptors() {
    std::vector<int> held;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        const HANDLE h = reinterpret_cast<HANDLE>(value);
        if (GetHandleInformation(h, &flags) && handleType(h) != "Event") held.push_back(static_cast<int>(value));
    }
    return held;
}

int openDescriptorCount() { return static_cast<int>(heldDescriptors().size()); }

std::string describeHeld(const std::vector<int> &held) {
    std::string s;
    for (int value : held) {
        char label[32];
        std::snprintf(label, sizeof label, "0x%x=", static_cast<unsigned>(value));
        s += (s.empty() ? "" : " ") + std::string(label) +
             handleType(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    }
    return s.empty() ? "(none)" : s;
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

std::vector<long> descendantProcesses() {
    std::vector<long> all;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return all;
    std::vector<PROCESSENTRY32> processes;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        processes.push_back(entry);
    CloseHandle(snapshot);
    std::vector<DWORD> parents{GetCurrentProcessId()};
    for (size_t i = 0; i < parents.size(); ++i) {
        for (const PROCESSENTRY32 &p : processes) {
            // An id the system reused can close a loop of parents: each
            // process is taken once.
            if (p.th32ParentProcessID != parents[i] || p.th32ProcessID == parents[i]) continue;
            if (std::find(parents.begin(), parents.end(), p.th32ProcessID) != parents.end()) continue;
            parents.push_back(p.th32ProcessID);
            all.push_back(static_cast<long>(p.th32ProcessID));
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

void killProcess(long pid) {
    const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return;
    TerminateProcess(h, 1);
    CloseHandle(h);
}

std::string describeThreads() {
    std::string all;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return "  (threads cannot be listed)\n";
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            all += "  thread " + std::to_string(entry.th32ThreadID) +
                   (entry.th32ThreadID == GetCurrentThreadId() ? " (the caller)" : "") + "\n";
    CloseHandle(snapshot);
    return all;
}

}  // namespace kivtest
