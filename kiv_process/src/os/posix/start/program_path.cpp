// Looking a program up the way execvp does, before anything is spawned, so
// that a program that cannot be run is a failure of the spawn call itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "posix_os.h"
#include "start/program_path.h"

namespace kiv::os::posix {
namespace {

// 0 when path is a regular file that this process may execute, else errno.
int runnable(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

}  // namespace

const char *findProgram(const char *name, char **owned) {
    *owned = nullptr;
    if (*name == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    if (std::strchr(name, '/') != nullptr) {
        const int error = runnable(name);
        if (error != 0) {
            errno = error;
            return nullptr;
        }
        return name;
    }
    const char *path = std::getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    const std::size_t nameLength = std::strlen(name);
    const std::size_t longest = std::strlen(path) + nameLength + 3;
    char *candidate = static_cast<char *>(heapAllocate(longest));
    if (candidate == nullptr) return nullptr;
    // As execvp: a directory where the file exists but may not be run is
    // remembered, and reported only when no later directory has a runnable one.
    int error = ENOENT;
    for (const char *dir = path;; ++dir) {
        const char *end = std::strchr(dir, ':');
        if (end == nullptr) end = dir + std::strlen(dir);
        std::size_t length = static_cast<std::size_t>(end - dir);
        if (length == 0) {  // an empty entry is the current directory
            candidate[0] = '.';
            length = 1;
        } else {
            std::memcpy(candidate, dir, length);
        }
        candidate[length] = '/';
        std::memcpy(candidate + length + 1, name, nameLength + 1);
        const int found = runnable(candidate);
        if (found == 0) {
            *owned = candidate;
            return candidate;
        }
        if (found == EACCES) error = EACCES;
        if (*end == '\0') break;
        dir = end;
    }
    heapFree(candidate);
    errno = error;
    return nullptr;
}

}  // namespace kiv::os::posix
