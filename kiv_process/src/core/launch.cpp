// Starting the child: pipes on the standard streams it asked for, the
// command line, the process, and text-mode descriptors over the host's ends.
#include <cstring>
#include <mutex>

#include "kiv_process.h"
#include "os.h"

using namespace kiv::os;

namespace {

// Creates a pipe for the child's standard stream `which`. The child's end
// becomes that standard handle and is returned in *childEnd; the host's end
// is replaced by a non-inheritable duplicate in *hostEnd, and the
// inheritable original is closed, so that the child inherits only its own
// end. On failure the caller closes what is set.
bool pipeForChild(DWORD which, bool childReads, HANDLE *childEnd, HANDLE *hostEnd) {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) return false;
    *childEnd = childReads ? readEnd : writeEnd;
    const HANDLE inheritableHostEnd = childReads ? writeEnd : readEnd;
    const bool ok = SetStdHandle(which, *childEnd) &&
                    DuplicateHandle(GetCurrentProcess(), inheritableHostEnd, GetCurrentProcess(),
                                    hostEnd, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (!ok) *hostEnd = nullptr;
    CloseHandle(inheritableHostEnd);
    return ok;
}

// Every entry followed by one space, no quoting, then the zero byte.
char *buildCommandLine(const kiv_process *p) {
    std::size_t size = 1;
    for (int i = 0; i < p->argc; ++i) size += std::strlen(p->argv[i]) + 1;
    char *line = static_cast<char *>(heapAllocate(size));
    if (line == nullptr) return nullptr;
    char *end = line;
    for (int i = 0; i < p->argc; ++i) {
        const std::size_t length = std::strlen(p->argv[i]);
        std::memcpy(end, p->argv[i], length);
        end += length;
        *end++ = ' ';
    }
    *end = '\0';
    return line;
}

bool createChild(char *commandLine, HANDLE *process) {
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    std::memset(&created, 0, sizeof created);
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &created))
        return false;
    // The record never uses the primary thread; its handle is closed at once.
    if (created.hThread != nullptr) CloseHandle(created.hThread);
    *process = created.hProcess;
    return true;
}

void closeHandleField(void **field) {
    if (*field != nullptr) CloseHandle(*field);
    *field = nullptr;
}

// Held for the whole start. Every handle made inheritable while the standard
// handles are switched would reach whichever child is created next, and the
// saved handles would be another start's pipe ends; and a runtime that hands
// out a descriptor numbered 0 to 2 (as a placeholder, say) points that
// standard handle at it. So two starts of the library never overlap, whatever
// records they are for.
std::mutex startLock;

constexpr UINT kAbandonedExitCode = 256;  // as a terminating stop gives

// Once the child exists, a start that cannot finish ends it again: terminate,
// wait (which closes the process handle), and close what was made of the
// host's ends, so that no child, handle or descriptor outlives the failure.
int abandonChild(kiv_process *p, HANDLE *toHandle, HANDLE *fromHandle) {
    TerminateProcess(p->process, kAbandonedExitCode);
    int status = 0;
    kiv::os::_cwait(&status, reinterpret_cast<intptr_t>(p->process), 0);
    p->process = nullptr;
    kiv_process_closeTo(p);
    kiv_process_closeFrom(p);
    closeHandleField(toHandle);
    closeHandleField(fromHandle);
    return 0;
}

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_start(kiv_process *p, int flags) {
    if (p == nullptr || p->alive == 1) return 0;
    // Directions left open by an earlier run (its end seen by isAlive) belong
    // to that run: a new one never hands them out.
    kiv_process_closeTo(p);
    kiv_process_closeFrom(p);
    std::unique_lock<std::mutex> starting(startLock);
    p->ownsConsole = AllocConsole() ? 1 : 0;
    const HANDLE savedInput = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE savedOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    const bool to = (flags & KIV_PROCESS_PIPE_TO) != 0;
    const bool from = (flags & KIV_PROCESS_PIPE_FROM) != 0;

    // The child's pipe ends, open in the host until the child has them.
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    char *commandLine = nullptr;
    if (to) p->toHandle = nullptr;
    if (from) p->fromHandle = nullptr;

    bool created = (!to || pipeForChild(STD_INPUT_HANDLE, true, &childInput, &p->toHandle)) &&
                   (!from || pipeForChild(STD_OUTPUT_HANDLE, false, &childOutput, &p->fromHandle));
    if (created) {
        commandLine = buildCommandLine(p);
        created = commandLine != nullptr && createChild(commandLine, &p->process);
    }
    heapFree(commandLine);
    if (childInput != nullptr) CloseHandle(childInput);
    if (childOutput != nullptr) CloseHandle(childOutput);
    SetStdHandle(STD_INPUT_HANDLE, savedInput);
    SetStdHandle(STD_OUTPUT_HANDLE, savedOutput);
    if (!created) {
        if (to) closeHandleField(&p->toHandle);
        if (from) closeHandleField(&p->fromHandle);
        return 0;
    }

    // From here the child runs. A descriptor owns its handle once made; a
    // handle not yet wrapped is the start's to close.
    HANDLE toLeft = p->toHandle;
    HANDLE fromLeft = p->fromHandle;
    if (to) {
        const int fd = kiv::os::_open_osfhandle(reinterpret_cast<intptr_t>(p->toHandle), _O_TEXT);
        if (fd < 0) return abandonChild(p, &toLeft, &fromLeft);
        p->toFd = fd;
        toLeft = nullptr;
    }
    if (from) {
        const int fd = kiv::os::_open_osfhandle(reinterpret_cast<intptr_t>(p->fromHandle), _O_TEXT);
        if (fd < 0) return abandonChild(p, &toLeft, &fromLeft);
        p->fromFd = fd;
        fromLeft = nullptr;
    }
    p->fromFile = nullptr;
    p->toFile = nullptr;
    p->alive = 1;
    return 1;
}
