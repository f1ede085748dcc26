// Starting the child: pipes on the standard streams it asked for, the
// command line, the process, and text-mode descriptors over the host's ends.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "argument_quoting.h"
#include "batch_arguments.h"
#include "child_end.h"
#include "child_setting.h"
#include "child_streams.h"
#include "direction.h"
#include "kiv_process.h"
#include "os/child_creation.h"
#include "os/os.h"
#include "use_gate.h"

using namespace kiv::os;
using namespace kiv::core;

namespace {

// The child's standard stream `which` (slot in kDirections' order) becomes
// handle: in the table too where the platform's creation reads it there.
bool giveChild(HANDLE standard[], std::size_t slot, DWORD which, HANDLE handle) {
    standard[slot] = handle;
    return !kStandardHandlesSwitched || SetStdHandle(which, handle);
}

// Creates a pipe for the child's standard stream of direction slot. The
// child's end becomes that standard handle and is returned in *childEnd; the
// host's end, in *hostEnd, is made non-inheritable in place, so that the
// child inherits only its own end. On failure the caller closes what is set.
bool pipeForChild(HANDLE standard[], std::size_t slot, bool childReads, HANDLE *childEnd, HANDLE *hostEnd) {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) return false;
    *childEnd = childReads ? readEnd : writeEnd;
    *hostEnd = childReads ? writeEnd : readEnd;
    return giveChild(standard, slot, kDirections[slot]->standardHandle, *childEnd) &&
           SetHandleInformation(*hostEnd, HANDLE_FLAG_INHERIT, 0);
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

bool exact(int flags) { return (flags & KIV_PROCESS_EXACT_ARGUMENTS) != 0; }

bool utf8(int flags) { return (flags & KIV_PROCESS_UTF8) != 0; }

// Exact arguments for a batch file are written for the command interpreter
// that reads them, not for a C runtime; without the flag the line is the
// host's own text, whatever the program.
bool forInterpreter(const kiv_process *p, int flags) { return exact(flags) && runsThroughCommandInterpreter(p->argv[0]); }

// The vector can be written as the host asked for it.
bool writable(const kiv_process *p, int flags) {
    if (!exact(flags)) return true;
    return forInterpreter(p, flags) ? interpreterWritable(p->argv, p->argc) : programQuotable(p->argv[0]);
}

// Every entry a word that the C runtime's split of the line gives back as
// it is: not empty, no blank, no double quote (a backslash is taken
// literally unless a quote follows it).
bool splitsToItself(const kiv_process *p) {
    for (int i = 0; i < p->argc; ++i) {
        const char *entry = p->argv[i];
        if (*entry == '\0' || entry[std::strcspn(entry, " \t\"")] != '\0') return false;
    }
    return true;
}

// A layer that starts the child from a vector gets the record's own when
// the line would only be split back into it.
bool argumentsAsGiven(const kiv_process *p, int flags) {
    return kChildTakesVector && (exact(flags) || splitsToItself(p));
}

char *commandLineFor(const kiv_process *p, int flags) {
    if (forInterpreter(p, flags)) return interpreterLine(p->argv, p->argc);
    return exact(flags) ? quoteArguments(p->argv, p->argc) : buildCommandLine(p);
}

void closeHandleField(HANDLE *field) {
    if (*field != nullptr) CloseHandle(*field);
    *field = nullptr;
}

// Held for the whole start. Every handle made inheritable while the standard
// handles are switched would reach whichever child is created next, and the
// saved handles would be another start's pipe ends; and a runtime that hands
// out a descriptor numbered 0 to 2 (as a placeholder, say) points that
// standard handle at it. So two starts of the library never overlap, whatever
// records they are for. The platform's lock, so that a host that forks while
// another of its threads starts can start children in the forked process.
StartLock startLock;

// Everything a start makes, each invalid until its step has made it, so that
// one place can undo exactly what exists, whichever step stopped the start.
// The per-direction entries are in the order of kDirections.
struct Made {
    HANDLE savedStandard[kDirectionCount] = {};  // the host's standard handle that each direction's pipe replaces
    HANDLE standard[kDirectionCount] = {};       // what the child gets in place of the table's entry, or null
    HANDLE childEnd[kDirectionCount] = {};   // the child's pipe ends, the host's until the child has been created with them
    HANDLE hostEnd[kDirectionCount] = {};    // the host's ends, the start's to close until a descriptor owns them
    HANDLE file[kDirectionCount] = {};       // a file or the null device in place of a pipe, the start's to close
    int fd[kDirectionCount] = {};            // a descriptor, owning its handle once made
    char *commandLine = nullptr;
    char *environment = nullptr;  // the record's changes applied, when it has some
    HANDLE group = nullptr;  // the child's job, made before the child
    HANDLE process = nullptr;
    int reason = 0;  // why a step failed, taken before any cleanup can change it
};

// A step failed: its reason is the platform's now, not after the cleanup.
bool failed(Made *made) {
    made->reason = errnoOfLastError(GetLastError());
    return false;
}

bool failedWith(Made *made, int reason) {
    made->reason = reason;
    return false;
}

constexpr std::size_t kFromSlot = 1;
static_assert(kDirections[kFromSlot] == &kFrom, "the From entry of Made");
constexpr std::size_t kErrorSlot = 2;
static_assert(kDirections[kErrorSlot] == &kError, "the Error entry of Made");

bool wanted(int flags, const Direction &d) { return (flags & d.startFlag) != 0; }

// Standard error has its own pipe or goes into From's; asking for both is
// no request that could be met.
bool contradictory(int flags) {
    return (flags & KIV_PROCESS_PIPE_ERROR) != 0 && (flags & KIV_PROCESS_ERROR_TO_FROM) != 0;
}

// The steps up to the child's creation, in their order, stopping at the
// first that fails; what was made is in *made either way.
bool makeChild(const kiv_process *p, int flags, Made *made) {
    for (std::size_t i = 0; i < kDirectionCount; ++i) {
        const Direction &d = *kDirections[i];
        if (wanted(flags, d) && !pipeForChild(made->standard, i, !d.hostReads, &made->childEnd[i], &made->hostEnd[i]))
            return failed(made);
    }
    if (wanted(flags, kFrom) && (flags & KIV_PROCESS_ERROR_TO_FROM) != 0 &&
        !giveChild(made->standard, kErrorSlot, STD_ERROR_HANDLE, made->childEnd[kFromSlot]))
        return failed(made);
    for (std::size_t i = 0; i < kDirectionCount; ++i) {
        if (!streamRedirected(p, static_cast<int>(i))) continue;
        made->file[i] = openChildStream(p, static_cast<int>(i), utf8(flags));
        if (made->file[i] == nullptr || !giveChild(made->standard, i, kDirections[i]->standardHandle, made->file[i]))
            return failed(made);
    }
    const bool endWithHost = (flags & KIV_PROCESS_END_WITH_HOST) != 0;
    if (((flags & KIV_PROCESS_OWN_GROUP) != 0 || (endWithHost && kEndWithHostByJob)) &&
        (made->group = CreateJobObjectA(nullptr, nullptr)) == nullptr)
        return failed(made);
    if (!writable(p, flags)) return failedWith(made, EINVAL);
    const bool asGiven = argumentsAsGiven(p, flags);
    if (!asGiven) {
        made->commandLine = commandLineFor(p, flags);
        if (made->commandLine == nullptr) return failedWith(made, ENOMEM);
        const std::size_t length = commandLineLength(made->commandLine, utf8(flags));
        if (length == kNotText) return failedWith(made, EINVAL);
        if (length > kLongestCommandLine) return failedWith(made, E2BIG);
    }
    if (!changedEnvironment(p, utf8(flags), &made->environment)) return failedWith(made, ENOMEM);
    ChildStart start;
    start.argv = p->argv;
    start.argc = p->argc;
    start.argumentsAsGiven = asGiven;
    start.commandLine = made->commandLine;
    start.environment = made->environment != nullptr ? made->environment : p->environment;
    start.directory = p->directory;
    start.group = made->group;
    start.ownGroup = (flags & KIV_PROCESS_OWN_GROUP) != 0;
    start.inheritHandles = (flags & KIV_PROCESS_INHERIT_HANDLES) != 0;
    start.endWithHost = endWithHost;
    start.utf8 = utf8(flags);
    for (std::size_t i = 0; i < kDirectionCount; ++i) start.standard[i] = made->standard[i];
    return createChild(start, &made->process) || failed(made);
}

// The host's ends of the child's pipes become text-mode (or binary)
// descriptors, each owning its handle from then on.
bool wrapHostEnds(int flags, Made *made) {
    const int mode = (flags & KIV_PROCESS_BINARY) != 0 ? _O_BINARY : _O_TEXT;
    for (std::size_t i = 0; i < kDirectionCount; ++i) {
        if (!wanted(flags, *kDirections[i])) continue;
        made->fd[i] = kiv::os::_open_osfhandle(reinterpret_cast<intptr_t>(made->hostEnd[i]), mode);
        if (made->fd[i] < 0) return failed(made);
    }
    return true;
}

// The one cleanup path of a start that failed: a child that exists is ended
// again and waited for, a descriptor closes its handle, and a handle that no
// descriptor owns yet is closed itself.
void undo(Made *made) {
    if (made->process != nullptr) {
        TerminateProcess(made->process, kTerminatedExitCode);
        int code = 0;
        int signal = 0;
        waitAndForgetProcess(&made->process, &code, &signal);
    }
    if (made->group != nullptr) TerminateJobObject(made->group, kTerminatedExitCode);
    closeHandleField(&made->group);
    for (std::size_t i = 0; i < kDirectionCount; ++i) {
        if (made->fd[i] > 0) {
            kiv::os::_close(made->fd[i]);
            made->hostEnd[i] = nullptr;
        }
        closeHandleField(&made->hostEnd[i]);
    }
}

void setStartError(kiv_process *p, int reason) { __atomic_store_n(&p->startError, reason, __ATOMIC_RELAXED); }

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_start(kiv_process *p, int flags) {
    if (p == nullptr) return 0;
    if (__atomic_load_n(&p->alive, __ATOMIC_ACQUIRE) == 1) {
        setStartError(p, EINVAL);
        return 0;
    }
    // Directions left open by an earlier run (its end seen by isAlive) belong
    // to that run: a new one never hands them out. Nor its exit code.
    closeDirections(p);
    forgetExitCode(p);
    closeHandleField(&p->group);  // an earlier run's, which no stop ended
    if (contradictory(flags) || streamsContradict(p, flags)) {
        setStartError(p, EINVAL);
        return 0;
    }
    std::lock_guard<StartLock> starting(startLock);
    // Saved before the console is made: a new console becomes the standard
    // handles of a host that had none of its own, or had its own.
    Made made;
    for (std::size_t i = 0; i < kDirectionCount && kStandardHandlesSwitched; ++i)
        made.savedStandard[i] = GetStdHandle(kDirections[i]->standardHandle);
    p->ownsConsole = AllocConsole() ? 1 : 0;
    bool started = makeChild(p, flags, &made);
    // Created or not, the host's copies of the child's ends and files go and
    // its standard handles are its own again.
    heapFree(made.commandLine);
    made.commandLine = nullptr;
    heapFree(made.environment);
    made.environment = nullptr;
    for (std::size_t i = 0; i < kDirectionCount; ++i) {
        closeHandleField(&made.childEnd[i]);
        closeHandleField(&made.file[i]);
        if (kStandardHandlesSwitched) SetStdHandle(kDirections[i]->standardHandle, made.savedStandard[i]);
    }
    started = started && wrapHostEnds(flags, &made);
    if (!started) {
        undo(&made);
        // A step that failed without a reason of the platform's still fails
        // for a reason.
        setStartError(p, made.reason != 0 ? made.reason : EINVAL);
        return 0;
    }
    setStartError(p, 0);
    p->process = made.process;
    p->group = made.group;
    p->flags = flags;
    for (std::size_t i = 0; i < kDirectionCount; ++i) {
        const Direction &d = *kDirections[i];
        // A stream is made on request only, and whatever the earlier run
        // made went with its direction.
        p->*d.file = nullptr;
        if (!wanted(flags, d)) continue;
        p->*d.handle = made.hostEnd[i];
        p->*d.fd = made.fd[i];
        openGate(&(p->*d.use));
    }
    __atomic_store_n(&p->alive, 1, __ATOMIC_RELEASE);
    kiv::core::openGate(&p->processUse);
    return 1;
}

extern "C" int KIV_PROCESS_CALL kiv_process_getStartError(kiv_process *p) {
    return p == nullptr ? 0 : __atomic_load_n(&p->startError, __ATOMIC_RELAXED);
}
