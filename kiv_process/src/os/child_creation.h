// Not a call of any platform: the creation of a child, the one verb through
// which the core starts a program, so that each layer starts it the way its
// system does (Windows from a command line, POSIX from an argument vector).
#pragma once

#include "os/os.h"

namespace kiv::os {

// What a start means, as the core decided it: every refusal that both
// platforms share (an unwritable program name, a line too long) has been
// made before a layer sees it.
struct ChildStart {
    // The record's argument vector, argv[argc] null.
    const char *const *argv = nullptr;
    int argc = 0;
    // The child's arguments are this vector as it is: the host asked for it
    // exactly, or the line would split back into this very vector. A layer
    // that starts programs from a vector passes it then. Otherwise the
    // child's arguments are commandLine as the C runtime splits it, on every
    // platform.
    bool argumentsAsGiven = false;
    // The line that the core wrote for the vector; the program is its first
    // token. Windows passes it to the kernel as it is. Null where the layer
    // takes the vector as given (kChildTakesVector).
    char *commandLine = nullptr;
    // A block of NAME=value strings, each ended by a zero byte, then a zero
    // byte more; null for the host's environment.
    char *environment = nullptr;
    const char *directory = nullptr;  // null: the host's
    // The job the child joins before it runs its first instruction, so that
    // nothing it starts can be outside it; null for none.
    HANDLE group = nullptr;
    // The child heads a process group of its own (the job's, where the
    // layer makes jobs of groups).
    bool ownGroup = false;
    // What the platform passes on by itself (every inheritable handle, every
    // descriptor without close-on-exec) reaches the child too, not only its
    // three standard handles.
    bool inheritHandles = false;
    // The child ends with the host: where kEndWithHostByJob, group is a job
    // that the layer makes kill its processes when its last handle closes.
    bool endWithHost = false;
    // The strings (command line, environment, directory) are UTF-8: a layer
    // whose system takes text of another form converts them (Windows passes
    // them to the kernel's wide call), and fails the creation with
    // ERROR_NO_UNICODE_TRANSLATION for one that is no valid UTF-8.
    bool utf8 = false;
    // The child's standard input, output and error, in that order: a pipe
    // end or file of the start's, or null for what the standard-handle table
    // holds. Where kStandardHandlesSwitched the table holds them all already.
    HANDLE standard[3] = {nullptr, nullptr, nullptr};
};

// Creates the child with the standard handles of start (or the current
// standard-handle table where it names none) as its standard streams. False
// with the layer's last error set when it could not; then *process is set
// all the same if a child exists (one that could not join its group), and
// the caller ends it.
bool createChild(const ChildStart &start, HANDLE *process);

}  // namespace kiv::os
