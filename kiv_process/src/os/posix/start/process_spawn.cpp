// The child's creation: the argument vector as the host gave it, or the
// command line split as the child's C runtime would split it, and the child
// started with the standard-handle table as its fds 0..2 (and, when asked,
// every descriptor of the host without close-on-exec). The child looks the program
// up itself, as posix_spawnp does, and a program that cannot run is a
// failure of the creation (its child, which never ran the program, is
// reaped before it returns); only for a child with a directory of its own
// does the host look first.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "end/process_end.h"
#include "end/process_group.h"
#include "handles/handles.h"
#include "handles/std_handles.h"
#include "os/child_creation.h"
#include "start/child_start.h"
#include "start/command_line.h"
#include "start/program_path.h"

extern char **environ;

namespace kiv::os::posix {
namespace {

// Everything the child's start needs, released in one place whatever happens.
struct SpawnPlan {
    // Room for the child's process handle, with the split command line
    // behind it when there is one: the handle takes the block over once the
    // child exists, so that no child is made only to be killed for want of it.
    void *block = nullptr;
    char *ownedPath = nullptr;  // the program's path, when the lookup made it
    char *anchoredPath = nullptr;  // path from the host's directory, when the child has its own
    char **environment = nullptr;  // the child's, when it does not get the host's
    char *candidate = nullptr;     // room for the child's lookup in PATH

    ~SpawnPlan() {
        heapFree(candidate);
        heapFree(environment);
        heapFree(anchoredPath);
        heapFree(ownedPath);
        freeProcessRoom(block);
    }
};

// What the child gets as standard slot 0..2.
FdStep standardStep(HANDLE entry, int slot) {
    const Handle *h = asHandle(entry);
    if (h == nullptr || h->fd < 0) return {FdStep::DevNull, -1, slot};
    if (h->kind == HandleKind::HostStd) return {FdStep::HostCopy, h->fd, slot};
    return {h->nonBlocking ? FdStep::CopyBlocking : FdStep::Copy, h->fd, slot};
}

// The vector execve takes, over the strings of a block of NAME=value
// strings, each ended by a zero byte, then a zero byte more; the vector
// points into the block. Null when no memory is left.
char **environmentVector(const char *block) {
    std::size_t count = 0;
    for (const char *s = block; *s != '\0'; s += std::strlen(s) + 1) ++count;
    char **vector = static_cast<char **>(heapAllocate((count + 1) * sizeof(char *)));
    if (vector == nullptr) return nullptr;
    std::size_t i = 0;
    for (const char *s = block; *s != '\0'; s += std::strlen(s) + 1) vector[i++] = const_cast<char *>(s);
    vector[i] = nullptr;
    return vector;
}

// A program path that the host found relative to its own directory, made
// absolute: the child's change of directory comes before it is run. Null
// (errno set) when the host's directory cannot be read or no memory is left.
char *fromHostDirectory(const char *path) {
    const std::size_t pathLength = std::strlen(path);
    for (std::size_t room = 256;; room *= 2) {
        char *anchored = static_cast<char *>(heapAllocate(room + 1 + pathLength + 1));
        if (anchored == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (getcwd(anchored, room) != nullptr) {
            const std::size_t directoryLength = std::strlen(anchored);
            anchored[directoryLength] = '/';
            std::memcpy(anchored + directoryLength + 1, path, pathLength + 1);
            return anchored;
        }
        const int error = errno;
        heapFree(anchored);
        if (error != ERANGE) {
            errno = error;
            return nullptr;
        }
    }
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

bool createChild(const ChildStart &start, HANDLE *process) {
    using namespace posix;
    reapOrphans();

    SpawnPlan plan;
    ChildPlan child;
    const char *program = nullptr;
    if (start.argumentsAsGiven) {
        plan.block = makeProcessRoom();
        if (plan.block == nullptr) return false;
        child.argv = const_cast<char *const *>(start.argv);
        program = start.argv[0];
    } else {
        CommandLine line;
        if (!splitCommandLine(start.commandLine, &line, kProcessHandleRoom)) return false;
        plan.block = line.block;
        child.argv = line.argv;
        // The program comes from the kernel's reading of the line, which
        // can differ from the argv[0] that the child sees ("prog"x runs prog).
        program = line.program;
    }
    if (start.directory == nullptr) {
        if (*program == '\0') {
            errno = ENOENT;
            return false;
        }
        child.program = program;
        if (std::strchr(program, '/') == nullptr) {
            const char *path = std::getenv("PATH");
            child.searchPath = path != nullptr ? path : "/bin:/usr/bin";
            plan.candidate = static_cast<char *>(heapAllocate(std::strlen(child.searchPath) + std::strlen(program) + 3));
            if (plan.candidate == nullptr) {
                errno = ENOMEM;
                return false;
            }
            child.candidate = plan.candidate;
        }
    } else {
        // The child changes directory before the program runs, while a
        // relative path, or PATH entry, names the program from the host's.
        child.program = findProgram(program, &plan.ownedPath);
        if (child.program == nullptr) return false;
        if (child.program[0] != '/') {
            plan.anchoredPath = fromHostDirectory(child.program);
            if (plan.anchoredPath == nullptr) return false;
            child.program = plan.anchoredPath;
        }
        child.directory = start.directory;
    }
    if (start.environment != nullptr) {
        plan.environment = environmentVector(start.environment);
        if (plan.environment == nullptr) {
            errno = ENOMEM;
            return false;
        }
    }
    child.environment = plan.environment != nullptr ? plan.environment : environ;
    // The child makes itself its group's head before it runs anything, so
    // that nothing it starts can be outside the job.
    child.ownGroup = start.ownGroup;
    child.closeOthers = !start.inheritHandles;
    child.endWithHost = start.endWithHost;
    // A system call, asked only by the child that needs the answer.
    if (child.endWithHost) child.hostPid = getpid();

    pid_t pid = -1;
    int pidfd = -1;
    // The host's standard numbers are looked at under the lock that the
    // layer's other births of descriptors take, so that a number the layer
    // holds for a moment is never taken for the host's own.
    lockDescriptorBirths();
    HANDLE table[3] = {start.standard[0], start.standard[1], start.standard[2]};
    if (table[0] == nullptr || table[1] == nullptr || table[2] == nullptr) {
        HANDLE entries[3] = {nullptr, nullptr, nullptr};
        readStandardHandles(entries);
        for (int slot = 0; slot < 3; ++slot)
            if (table[slot] == nullptr) table[slot] = entries[slot];
    }
    FdStep steps[3];
    for (int slot = 0; slot < 3; ++slot) steps[slot] = standardStep(table[slot], slot);
    child.steps = steps;
    child.stepCount = 3;
    const int rc = startChild(child, &pid, &pidfd);
    if (rc == 0) pidfd = liftAboveStandard(pidfd);
    unlockDescriptorBirths();
    if (rc != 0) {
        errno = rc;
        return false;
    }

    ProcessHandle *made = makeProcessHandle(pid, pidfd, plan.block);
    plan.block = nullptr;
    made->ownGroup = child.ownGroup;
    *process = made;
    return start.group == nullptr || joinJob(start.group, made);
}

}  // namespace kiv::os
