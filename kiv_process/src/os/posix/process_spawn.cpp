// CreateProcessA: the command line read for the program and split into the
// child's argv, and the child spawned with the standard-handle table as its
// fds 0..2 and every inheritable handle at its own number. The spawn looks
// the program up itself, as execvp does, and reports a program that cannot
// run as its own failure (its child, which never ran the program, is reaped
// before it returns); only for a child with a directory of its own does the
// host look first.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command_line.h"
#include "handle.h"
#include "process_handle.h"

extern char **environ;

namespace kiv::os::posix {
namespace {

// Everything posix_spawn needs, released in one place whatever happens.
struct SpawnPlan {
    // The split command line, after room for the child's process handle:
    // the handle takes the block over once the child exists.
    void *block = nullptr;
    const char *path = nullptr;
    char *ownedPath = nullptr;  // path, when the lookup made it
    char *anchoredPath = nullptr;  // path from the host's directory, when the child has its own
    char **environment = nullptr;  // the child's, when it does not get the host's
    posix_spawn_file_actions_t actions;
    bool haveActions = false;

    ~SpawnPlan() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        heapFree(environment);
        heapFree(anchoredPath);
        heapFree(ownedPath);
        heapFree(block);
    }
};

constexpr int kDevNull = -1;
constexpr int kAsItIs = -2;

// What the child gets as standard slot 0..2: an fd to put there, kDevNull,
// or kAsItIs when the slot already holds the host's own inheritable fd.
int sourceFd(HANDLE entry, int slot) {
    const Handle *h = asHandle(entry);
    if (h == nullptr || h->fd < 0) return kDevNull;
    if (h->kind != HandleKind::HostStd) return h->fd;
    // The host's fd as it is now: closed (a daemon, or closed since an
    // earlier start) gives the child /dev/null rather than a failed spawn.
    const int flags = fcntl(h->fd, F_GETFD);
    if (flags == -1) return kDevNull;
    return h->fd == slot && (flags & FD_CLOEXEC) == 0 ? kAsItIs : h->fd;
}

int addStandardSlots(posix_spawn_file_actions_t *actions, const HANDLE table[3]) {
    for (int slot = 0; slot < 3; ++slot) {
        const int fd = sourceFd(table[slot], slot);
        int rc = 0;
        if (fd == kDevNull)
            rc = posix_spawn_file_actions_addopen(actions, slot, "/dev/null", slot == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (fd != kAsItIs)  // dup2 onto the slot clears close-on-exec there, even when fd == slot
            rc = posix_spawn_file_actions_adddup2(actions, fd, slot);
        if (rc != 0) return rc;
    }
    return 0;
}

// Called with the inheritables' lock held.
int addInheritables(posix_spawn_file_actions_t *actions, const HANDLE table[3]) {
    for (Handle *h = firstInheritable(); h != nullptr; h = h->next) {
        // The standard slots already carry these; no second copy elsewhere.
        if (h == table[0] || h == table[1] || h == table[2]) continue;
        const int rc = posix_spawn_file_actions_adddup2(actions, h->fd, h->fd);
        if (rc != 0) return rc;
    }
    return 0;
}

int prepareAttributes(posix_spawnattr_t *attributes, bool ownGroup) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Hosts often ignore SIGPIPE and sometimes SIGCHLD; a child must not
    // inherit either. Other ignored signals stay ignored, as exec leaves them
    // (a host run under nohup passes that on).
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    int rc = posix_spawnattr_setsigmask(attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The group is made before exec, so the child never runs outside it.
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0 && ownGroup) rc = posix_spawnattr_setpgroup(attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(attributes, flags);
    return rc;
}

// The vector posix_spawn takes, over the strings of a block of NAME=value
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

// The same for every child, so made once; posix_spawn only reads them.
struct ChildAttributes {
    posix_spawnattr_t attributes;
    int rc;
    explicit ChildAttributes(bool ownGroup) : rc(posix_spawnattr_init(&attributes)) {
        if (rc == 0) rc = prepareAttributes(&attributes, ownGroup);
    }
    ~ChildAttributes() {
        if (rc == 0) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

BOOL CreateProcessA(const char *applicationName, char *commandLine, SECURITY_ATTRIBUTES *,
                    SECURITY_ATTRIBUTES *, BOOL inheritHandles, DWORD creationFlags,
                    void *environment, const char *currentDirectory,
                    STARTUPINFOA *startupInfo, PROCESS_INFORMATION *processInformation) {
    using namespace posix;
    if (commandLine == nullptr || startupInfo == nullptr || processInformation == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    reapOrphans();

    SpawnPlan plan;
    CommandLine line;
    if (!splitCommandLine(commandLine, &line, kProcessHandleRoom)) return FALSE;
    plan.block = line.block;
    // The program comes from the kernel's reading of the line, which can
    // differ from the argv[0] that the child sees ("prog"x runs prog).
    const char *program = applicationName != nullptr ? applicationName : line.program;
    bool search = false;  // PATH is searched by the spawn
    if (currentDirectory == nullptr) {
        if (*program == '\0') {
            errno = ENOENT;
            return FALSE;
        }
        plan.path = program;
        search = std::strchr(program, '/') == nullptr;
    } else {
        // The child changes directory before the program runs, while a
        // relative path, or PATH entry, names the program from the host's.
        plan.path = findProgram(program, &plan.ownedPath);
        if (plan.path == nullptr) return FALSE;
        if (plan.path[0] != '/') {
            plan.anchoredPath = fromHostDirectory(plan.path);
            if (plan.anchoredPath == nullptr) return FALSE;
            plan.path = plan.anchoredPath;
        }
    }
    if (environment != nullptr) {
        plan.environment = environmentVector(static_cast<const char *>(environment));
        if (plan.environment == nullptr) {
            errno = ENOMEM;
            return FALSE;
        }
    }

    // CREATE_SUSPENDED has no meaning here (see ResumeThread).
    static const ChildAttributes sharingGroup(false);
    static const ChildAttributes headingGroup(true);
    const ChildAttributes &child = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0 ? headingGroup : sharingGroup;
    int rc = child.rc;
    if (rc == 0) rc = posix_spawn_file_actions_init(&plan.actions);
    plan.haveActions = rc == 0;
    HANDLE table[3] = {nullptr, nullptr, nullptr};
    pid_t pid = -1;
    // The host's standard numbers are looked at under the lock that the
    // layer's other births of descriptors take, so that a number the layer
    // holds for a moment is never taken for the host's own.
    lockInheritables();
    readStandardHandles(table);
    if (rc == 0) rc = addStandardSlots(&plan.actions, table);
    // Last of the actions: the standard slots' /dev/null is an absolute path.
    if (rc == 0 && currentDirectory != nullptr)
        rc = posix_spawn_file_actions_addchdir_np(&plan.actions, currentDirectory);
    if (rc == 0 && inheritHandles != FALSE) rc = addInheritables(&plan.actions, table);
    char *const *const childEnvironment = plan.environment != nullptr ? plan.environment : environ;
    if (rc == 0) {
        rc = search ? posix_spawnp(&pid, plan.path, &plan.actions, &child.attributes, line.argv, childEnvironment)
                    : posix_spawn(&pid, plan.path, &plan.actions, &child.attributes, line.argv, childEnvironment);
    }
    unlockInheritables();
    if (rc != 0) {
        errno = rc;
        return FALSE;
    }

    ProcessHandle *process = makeProcessHandle(pid, plan.block);
    plan.block = nullptr;
    processInformation->hProcess = process;
    processInformation->hThread = nullptr;  // no thread handle exists here
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = 0;
    return TRUE;
}

}  // namespace kiv::os
