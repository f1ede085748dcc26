// The platform calls that the library core uses, provided for POSIX systems by
// this layer under the names and with the promises that the core expects of
// them. Handles are pointer-sized and a valid one is never 0.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/memory.h"

namespace kiv::os {

using HANDLE = void *;
using BOOL = int;
using DWORD = std::uint32_t;
using UINT = unsigned int;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void *lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// The reason of the last call of this layer that failed, per thread: here
// it is errno, which every call of the layer sets where it fails (a failed
// allocation included: ENOMEM).
inline DWORD GetLastError() { return static_cast<DWORD>(errno); }
inline void SetLastError(DWORD error) { errno = static_cast<int>(error); }
// Not a call of the platform: the errno value that a last error stands for,
// which on this layer is the value itself.
inline int errnoOfLastError(DWORD error) { return static_cast<int>(error); }

// Not of the platform: no program here is started through a command
// interpreter that reads its arguments again (a script's interpreter gets
// the vector as it is).
inline bool runsThroughCommandInterpreter(const char *) { return false; }

// Not of the platform: the longest command line that a child's creation
// takes, here any (the system's own limit on arguments fails it with E2BIG).
constexpr std::size_t kLongestCommandLine = SIZE_MAX;

// Not of the platform: a child is started from an argument vector, so a
// command line is written only to be split back into one; a vector that the
// split would give back unchanged goes to the child without it.
constexpr bool kChildTakesVector = true;

// Not of the platform: createChild takes the child's standard streams from
// ChildStart::standard, so the core leaves the standard-handle table as it
// is (a start that switched it and put it back would do so for nothing).
constexpr bool kStandardHandlesSwitched = false;

// Not of the platform: the length of a command line as the limit above
// counts it, its bytes (the system passes bytes, UTF-8 or not); kNotText,
// which a layer that converts text answers for a line it cannot convert, is
// never the answer here.
constexpr std::size_t kNotText = SIZE_MAX;
inline std::size_t commandLineLength(const char *line, bool) { return std::strlen(line); }

// Console: a process-wide attached flag, attached at start.
BOOL AllocConsole();
BOOL FreeConsole();

// Standard-handle table: what the next child gets as its fds 0, 1 and 2. It
// never touches the host's own fds 0, 1 and 2.
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE handle);

BOOL CloseHandle(HANDLE handle);
// Of the flags, only HANDLE_FLAG_INHERIT, and only on pipe ends.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

BOOL CreatePipe(HANDLE *readEnd, HANDLE *writeEnd, SECURITY_ATTRIBUTES *attributes, DWORD size);

// Files, for a child's standard stream: the rights GENERIC_READ,
// GENERIC_WRITE or FILE_APPEND_DATA (writes at the end), and the
// dispositions OPEN_EXISTING, CREATE_ALWAYS (created or emptied) and
// OPEN_ALWAYS. Every file is shared here, whatever the share mode; a new
// file gets 0666 less the umask. A directory is no file (EISDIR), and a
// named pipe is opened without waiting for its other end (ENXIO for a
// writer without a reader). INVALID_HANDLE_VALUE, errno set, on failure.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_APPEND_DATA = 0x4;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
HANDLE CreateFileA(const char *name, DWORD access, DWORD share, SECURITY_ATTRIBUTES *attributes, DWORD disposition,
                   DWORD attributeFlags, HANDLE templateFile);
// Not of the platform: the name that opens the null device.
inline constexpr const char *kNullDevice = "/dev/null";
// Not a call of the platform: names are bytes here, UTF-8 or not.
inline HANDLE openFile(const char *name, bool /*utf8*/, DWORD access, DWORD share, SECURITY_ATTRIBUTES *attributes,
                       DWORD disposition) {
    return CreateFileA(name, access, share, attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Not a call of the platform: the host's environment as it is now, as a
// block of the form a child's creation takes, in a heap block (heapAllocate)
// for the caller to free; null when no memory is left. Its bytes are the
// environment's own: names are bytes here, UTF-8 or not, so utf8 asks for
// no conversion.
char *hostEnvironment(bool utf8);
// A child ends with its host by asking for a signal at its parent's death;
// no job is made for it.
constexpr bool kEndWithHostByJob = false;
// Variable names are exact here: PATH and Path are two variables.
constexpr bool kVariableNamesIgnoreCase = false;

BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode);
// The child's pid; 0 for what is not a process handle.
DWORD GetProcessId(HANDLE process);
// Not a call of the platform: the signal that ended the child once
// GetExitCodeProcess or a wait has seen its end (0 when it exited; SIGKILL
// once TerminateProcess has sent it), else 0.
int processEndSignal(HANDLE process);
// Not a call of the platform: what a host's own event loop can wait on for
// the child's end, valid until the handle is closed: its pidfd, which
// becomes readable then; -1 for a null handle and where there is no pidfd
// that can be polled.
std::intptr_t endWaitable(HANDLE process);
// STILL_ACTIVE is never an exit code here (a child's are 0 to 255, 128 plus a
// signal, or the code of a TerminateProcess, 256): it means running.
constexpr bool kStillActiveMayBeACode = false;
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Not a call of the platform: asks the child to end, as a terminal or
// console asks: SIGTERM here, to the child alone or, with wholeGroup, to the
// process group it heads. FALSE when it cannot be asked (reaped already).
BOOL askProcessToEnd(HANDLE process, BOOL wholeGroup);
// On a process handle: WAIT_OBJECT_0 once the child has ended (and been
// reaped), WAIT_TIMEOUT when it still runs after that many milliseconds
// (never sooner; INFINITE waits without limit), WAIT_FAILED when it cannot
// be waited for.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Job objects as process groups: a job takes the group of the child created
// with it (createChild), which heads a group of its own from before it runs,
// and terminating the job kills that group. A process that leaves the group
// (setsid, setpgid) leaves the job.
HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES *attributes, const char *name);
BOOL TerminateJobObject(HANDLE job, UINT exitCode);
// Not a call of the platform: waits until no process of the job runs, at
// most milliseconds; TRUE when none does. Terminating a job only begins the
// end of its processes.
BOOL waitForJobEnd(HANDLE job, DWORD milliseconds);

// C runtime: text-mode (or, with _O_BINARY, binary) descriptors over pipe
// handles, and streams over them.
int _open_osfhandle(std::intptr_t handle, int flags);
int _read(int fd, void *buffer, unsigned int count);
int _write(int fd, const void *buffer, unsigned int count);
int _close(int fd);
std::FILE *_fdopen(int fd, const char *mode);
// The runtime's _cwait, which also tells how the child ended: *signal gets
// the number of the signal that ended it, 0 when it exited (a child that
// TerminateProcess ended reports SIGKILL beside that call's code).
std::intptr_t waitForEnd(int *status, int *signal, std::intptr_t process);

// Not a call of the system: the lock that the core holds around each start.
// It survives a fork in another thread: the fork waits for the start under
// way, and the forked process finds this lock, and the layer's own, free.
struct StartLock {
    void lock();
    void unlock();
};

// Not a call of the system: which copy of the process this is. The child of
// a fork is a new copy, numbered one above its parent's, so that the core
// can tell the calls that this copy's threads make from those that threads
// of an earlier copy were making when it was forked.
unsigned processCopy();

// Not a call of the runtime: ends the waits of every read and write on fd,
// now and later (they return as at the end of the data, or with what they
// moved so far), without closing it, and returns once the one in progress
// has let go of the descriptor; the close follows once the callers have left.
void wakeTransfers(int fd);

}  // namespace kiv::os
