// The child's creation from the command line, as the kernel reads it.
#include <cstring>

#include "child_creation.h"

namespace kiv::os {

// The kernel reads these records as they are; on the 32-bit product their
// sizes are part of the platform's binary interface.
static_assert(sizeof(void *) != 4 || sizeof(STARTUPINFOA) == 68,
              "the start-up record must be 68 bytes on 32-bit Windows");

namespace {
constexpr DWORD kResumeFailed = static_cast<DWORD>(-1);
}  // namespace

// A child of its own group is created suspended and joins the group before
// it runs its first instruction. The process handle is set as soon as the
// child exists, so that the start's cleanup ends a child that could not join.
bool createChild(const ChildStart &start, HANDLE *process) {
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    std::memset(&created, 0, sizeof created);
    const DWORD creationFlags = start.group != nullptr ? CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessA(nullptr, start.commandLine, nullptr, nullptr, TRUE, creationFlags, start.environment,
                        start.directory, &startup, &created))
        return false;
    *process = created.hProcess;
    const bool joined = start.group == nullptr || (AssignProcessToJobObject(start.group, created.hProcess) &&
                                                   ResumeThread(created.hThread) != kResumeFailed);
    const DWORD whyNot = GetLastError();
    // The record never uses the primary thread; its handle is closed at once.
    if (created.hThread != nullptr) CloseHandle(created.hThread);
    SetLastError(whyNot);
    return joined;
}

}  // namespace kiv::os
