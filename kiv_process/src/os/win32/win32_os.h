// The platform calls that the library core uses: on Windows, the real kernel
// and C runtime calls, brought in by the platform's own headers; the runtime
// calls whose promise not every runtime keeps (_cwait, as waitForEnd, and
// _open_osfhandle), and
// _read, which notes what a later wait for output cannot see, are our own.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include "base/memory.h"

namespace kiv::os {

using ::BOOL;
using ::DWORD;
using ::HANDLE;
using ::SECURITY_ATTRIBUTES;
using ::UINT;

using ::AllocConsole;
using ::CreateJobObjectA;
using ::TerminateJobObject;
using ::CloseHandle;
using ::CreatePipe;
using ::CreateFileA;
using ::FreeConsole;
using ::GetExitCodeProcess;
using ::GetProcessId;
using ::GetLastError;
using ::SetLastError;
using ::GetStdHandle;
using ::SetHandleInformation;
using ::SetStdHandle;
using ::TerminateProcess;
using ::WaitForSingleObject;

using ::_close;
using ::_fdopen;
using ::_write;

// A descriptor over handle, as the runtime's call of that name makes it, but
// never numbered 0, 1 or 2: those belong to the host even when it has closed
// them, and the runtime would hand out the lowest free number.
int _open_osfhandle(intptr_t handle, int flags);

// Not a call of the platform: asks the child to end, as the console asks,
// with Ctrl-Break to the console process group that the child heads
// (wholeGroup; a child made with CREATE_NEW_PROCESS_GROUP). A child that
// heads no group shares the host's, which the request would reach too: it
// cannot be asked, FALSE.
BOOL askProcessToEnd(HANDLE process, BOOL wholeGroup);

// Not a call of the platform: whether the kernel starts this program (the
// record's entry 0) through the command interpreter, as it starts a batch
// file (.bat, .cmd), which reads the command line again as commands.
bool runsThroughCommandInterpreter(const char *program);

// Not of the platform: the longest command line that CreateProcessA takes,
// 32766 characters before the zero byte (its limit of 32767 counts that
// byte). Wine fails a longer one as an invalid parameter and leaves two
// handles open behind the failure, so none is passed.
constexpr size_t kLongestCommandLine = 32766;

// Not of the platform: the kernel starts a child from a command line, which
// is written for every start.
constexpr bool kChildTakesVector = false;

// Not of the platform: a child's standard handles are the host's own at the
// moment of its creation, so the core switches them for that moment (and
// createChild reads them there).
constexpr bool kStandardHandlesSwitched = true;

// Not of the platform: the name that opens the null device, whatever the
// directory.
inline constexpr const char *kNullDevice = "NUL";

// Not a call of the platform: the length of a command line as the kernel
// counts it against the limit above: in UTF-16 units when it is UTF-8
// (utf8), as the wide call takes it, else in bytes of the ANSI code page;
// kNotText for a line that is no valid UTF-8.
constexpr size_t kNotText = SIZE_MAX;
size_t commandLineLength(const char *line, bool utf8);

// Not a call of the platform: CreateFileA, or CreateFileW with the name
// converted from UTF-8 when utf8 (ERROR_NO_UNICODE_TRANSLATION for a name
// that is no valid UTF-8), so that a file is named as the record's other
// strings are.
HANDLE openFile(const char *name, bool utf8, DWORD access, DWORD share, SECURITY_ATTRIBUTES *attributes,
                DWORD disposition);

// Not a call of the platform: the host's environment as it is now, as a
// block of NAME=value strings (each ended by a zero byte, then a zero byte
// more) in a heap block (heapAllocate) for the caller to free: in UTF-8 when
// utf8 (read wide, so that every name and value is whole), else in the ANSI
// code page. Null with the last error set when it could not be read.
char *hostEnvironment(bool utf8);

// Not a call of the platform: waits until no process of the job runs, at
// most milliseconds; TRUE when none does. Terminating a job only begins the
// end of its processes.
BOOL waitForJobEnd(HANDLE job, DWORD milliseconds);

// Not a call of the platform: the errno value of the C runtime that a last
// error stands for, by the table that kiv_process.h shows.
int errnoOfLastError(DWORD error);

// The runtime's read. A text-mode read that met a 0x1A is at the end for
// good, though its pipe may be open and empty, whether it gave 0 or the data
// before the 0x1A: noted for waitForOutput.
int _read(int fd, void *buffer, unsigned int count);

// The runtime's _cwait, with how the child ended: waits without time-out
// for the process to end, stores its exit code in *status and closes the
// process handle; the handle on success, -1 when the wait failed (the handle
// is then left open) or the code could not be read (the handle is closed all
// the same). No signal ends a process here: *signal gets 0.
intptr_t waitForEnd(int *status, int *signal, intptr_t process);

// Not a call of the platform: the signal that ended the process. Windows has
// none; the exit code says how a process ended.
inline int processEndSignal(HANDLE) { return 0; }

// Not a call of the platform: what a host's own loop can wait on for the
// process's end, the process handle itself; 0 for none.
inline intptr_t endWaitable(HANDLE process) { return reinterpret_cast<intptr_t>(process); }

// The runtime's reads and writes wait inside the kernel under the
// descriptor's own lock, and nothing ends that wait but data, room or the far
// end's close: a transfer that waits there is not woken, and the descriptor
// is closed when it has left.
inline void wakeTransfers(int) {}

// Not a call of the system: the lock that the core holds around each start.
// No process is forked here, so it has nothing to survive.
struct StartLock {
    void lock();
    void unlock();
};

// A child ends with its host through a job that kills its processes when
// the host's last handle to it closes.
constexpr bool kEndWithHostByJob = true;

// Not a call of the system: which copy of the process this is. No process
// is forked here: there is only ever the one.
inline unsigned processCopy() { return 0; }

// A child may exit with 259, STILL_ACTIVE: then only its process handle,
// signalled, tells that it has ended.
constexpr bool kStillActiveMayBeACode = true;

// Windows finds a variable whatever the case of its name: Path is PATH.
constexpr bool kVariableNamesIgnoreCase = true;

// The launch hands this record to the kernel as it is; on the 32-bit
// product its size is part of the platform's binary interface.
static_assert(sizeof(void *) != 4 || sizeof(SECURITY_ATTRIBUTES) == 12,
              "pipe security attributes must be 12 bytes on 32-bit Windows");

}  // namespace kiv::os
