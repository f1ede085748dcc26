// Files opened for a child's standard stream.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "fd_util.h"
#include "handles/handles.h"

namespace kiv::os {
namespace {

// The open(2) flags for the rights and disposition; -1 for what this layer
// does not make.
int openFlags(DWORD access, DWORD disposition) {
    int flags = 0;
    if (access == GENERIC_READ) flags = O_RDONLY;
    else if (access == GENERIC_WRITE) flags = O_WRONLY;
    else if (access == FILE_APPEND_DATA) flags = O_WRONLY | O_APPEND;
    else return -1;
    if (disposition == CREATE_ALWAYS) flags |= O_CREAT | O_TRUNC;
    else if (disposition == OPEN_ALWAYS) flags |= O_CREAT;
    else if (disposition != OPEN_EXISTING) return -1;
    return flags;
}

// Opened without waiting (a named pipe would wait for its other end, under
// the lock that every start and every birth of a descriptor takes), then
// blocking again, as the child expects its standard streams to be. A
// directory opened for reading is refused as it would be for writing.
int openForChild(const char *name, int flags) {
    int fd = posix::retryOnInterrupt([&] { return open(name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666); });
    int error = 0;
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) != 0) error = errno;
    else if (fd >= 0 && S_ISDIR(status.st_mode)) error = EISDIR;
    else if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error != 0) {
        close(fd);
        fd = -1;
        errno = error;
    }
    return fd;
}

}  // namespace

HANDLE CreateFileA(const char *name, DWORD access, DWORD /*share: every file is shared here*/,
                   SECURITY_ATTRIBUTES * /*attributes: see handles.h*/, DWORD disposition, DWORD /*attributeFlags*/,
                   HANDLE /*templateFile*/) {
    const int flags = openFlags(access, disposition);
    if (name == nullptr || flags < 0) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    // Opened and lifted above the standard numbers under the spawn's lock,
    // as a pipe is: a start in another thread never sees it as a standard
    // stream the host has closed.
    posix::lockDescriptorBirths();
    const int opened = openForChild(name, flags);
    const int fd = posix::liftAboveStandard(opened);
    const int error = errno;
    posix::unlockDescriptorBirths();
    if (fd < 0) {
        errno = error;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = nullptr;
    if (!posix::makeFileHandle(fd, (flags & O_ACCMODE) != O_RDONLY, &file)) return INVALID_HANDLE_VALUE;
    return file;
}

}  // namespace kiv::os
