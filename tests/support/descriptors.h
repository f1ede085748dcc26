// Listing a process's own open descriptors (Linux, from /proc; empty lists
// elsewhere), for the tests, the test child and the API fuzzer. Header-only,
// so that the test child, built with no library of its own, shares it.
#pragma once

#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#endif

namespace kivtest {

// The descriptors open in this process, ascending.
inline std::vector<int> openDescriptors() {
    std::vector<int> fds;
#ifndef _WIN32
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
#endif
    return fds;
}

// The descriptors above 2 without close-on-exec, ascending: what a process
// got from whoever started it, and what any child of it inherits.
inline std::vector<int> inheritedDescriptors() {
    std::vector<int> fds;
#ifndef _WIN32
    for (int fd : openDescriptors()) {
        if (fd <= 2) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds.push_back(fd);
    }
#endif
    return fds;
}

// " 3 4 7": each number after a space, to append to a label.
inline std::string spaced(const std::vector<int> &list) {
    std::string s;
    for (int v : list) s += " " + std::to_string(v);
    return s;
}

// "3=pipe:[123] 4=/dev/null": each descriptor with what it refers to, for a
// failure report; "(none)" for an empty list.
inline std::string describeDescriptors(const std::vector<int> &fds) {
    std::string s;
    for (int fd : fds) {
        std::string target = "?";
#ifndef _WIN32
        char link[256];
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        if (n > 0) target.assign(link, static_cast<size_t>(n));
#endif
        s += (s.empty() ? "" : " ") + std::to_string(fd) + "=" + target;
    }
    return s.empty() ? "(none)" : s;
}

}  // namespace kivtest
