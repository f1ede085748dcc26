// The child's creation from the command line, as the kernel reads it.
#include <cstring>
#include <initializer_list>

#include "os/child_creation.h"
#include "utf8_creation.h"

namespace kiv::os {

// The kernel reads these records as they are; on the 32-bit product their
// sizes are part of the platform's binary interface.
static_assert(sizeof(void *) != 4 || sizeof(STARTUPINFOA) == 68,
              "the start-up record must be 68 bytes on 32-bit Windows");

namespace {

constexpr DWORD kResumeFailed = static_cast<DWORD>(-1);

// The standard handles the child is created with, those that can be passed
// on, each once: the list of handles the child inherits takes each handle
// once, and only kernel handles the host made inheritable. A slot that the
// host left empty, a console pseudo-handle (its two low bits set; the child
// reaches the console through the console itself) or a handle the host keeps
// to itself passes nothing, as without the list.
std::size_t passableStandardHandles(HANDLE list[3]) {
    std::size_t count = 0;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = GetStdHandle(which);
        DWORD info = 0;
        if (h == nullptr || h == INVALID_HANDLE_VALUE || (reinterpret_cast<uintptr_t>(h) & 3) == 3) continue;
        if (!GetHandleInformation(h, &info) || (info & HANDLE_FLAG_INHERIT) == 0) continue;
        bool listed = false;
        for (std::size_t i = 0; i < count; ++i) listed = listed || list[i] == h;
        if (!listed) list[count++] = h;
    }
    return count;
}

// Everything the creation makes before the child exists, released in one place.
struct Creation {
    STARTUPINFOEXA startup;
    HANDLE inherited[3];
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    bool attributesReady = false;
    ~Creation() {
        if (attributesReady) DeleteProcThreadAttributeList(attributes);
        heapFree(attributes);
    }
};

// The child inherits exactly the listed handles.
bool limitInheritance(Creation *c, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, telling the size
    c->attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(heapAllocate(size));
    if (c->attributes == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!InitializeProcThreadAttributeList(c->attributes, 1, 0, &size)) return false;
    c->attributesReady = true;
    if (!UpdateProcThreadAttribute(c->attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, c->inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr))
        return false;
    c->startup.lpAttributeList = c->attributes;
    return true;
}

// Every process in the job ends when the host's last handle to it closes,
// the host's own end included.
bool killOnClose(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
}

}  // namespace

// A child in a job is created suspended and joins the job before it runs
// its first instruction. The process handle is set as soon as the child
// exists, so that the start's cleanup ends a child that could not join.
bool createChild(const ChildStart &start, HANDLE *process) {
    Creation c;
    std::memset(&c.startup, 0, sizeof c.startup);
    c.startup.StartupInfo.cb = sizeof c.startup.StartupInfo;
    DWORD creationFlags = 0;
    if (start.group != nullptr) creationFlags |= CREATE_SUSPENDED;
    if (start.ownGroup) creationFlags |= CREATE_NEW_PROCESS_GROUP;
    BOOL inherit = TRUE;
    if (!start.inheritHandles) {
        const std::size_t count = passableStandardHandles(c.inherited);
        // An empty list is no list: with nothing to pass, nothing is inherited.
        if (count == 0) {
            inherit = FALSE;
        } else {
            if (!limitInheritance(&c, count)) return false;
            c.startup.StartupInfo.cb = sizeof c.startup;
            creationFlags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    if (start.endWithHost && !killOnClose(start.group)) return false;
    PROCESS_INFORMATION created;
    std::memset(&created, 0, sizeof created);
    const bool made = start.utf8 ? createProcessUtf8(start, inherit, creationFlags, &c.startup.StartupInfo, &created)
                                 : CreateProcessA(nullptr, start.commandLine, nullptr, nullptr, inherit, creationFlags,
                                                  start.environment, start.directory, &c.startup.StartupInfo, &created);
    if (!made) return false;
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
