#include "api_fuzzer_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace apifuzz {

std::vector<int> openDescriptors() {
    std::vector<int> fds;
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
    return fds;
}

// Children are listed per thread (the thread that created them), so every
// thread of the process is read.
std::vector<int> childProcesses() {
    std::vector<int> pids;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return pids;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            for (int pid; std::fscanf(f, "%d", &pid) == 1;) pids.push_back(pid);
            std::fclose(f);
        }
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string describeDescriptors(const std::vector<int> &fds) {
    std::string s;
    for (int fd : fds) {
        char target[256] = {0};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        s += (s.empty() ? "" : " ") + std::to_string(fd) + "=" + (n > 0 ? target : "?");
    }
    return s.empty() ? "(none)" : s;
}

std::string describeProcesses(const std::vector<int> &pids) {
    std::string s;
    for (int pid : pids) {
        std::string line;
        if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r")) {
            for (int c; (c = std::fgetc(f)) != EOF;) line += c == 0 ? ' ' : static_cast<char>(c);
            std::fclose(f);
        }
        s += (s.empty() ? "" : "; ") + std::to_string(pid) + ": " + (line.empty() ? "(ended, not reaped)" : line);
    }
    return s.empty() ? "(none)" : s;
}

std::string describe(const std::vector<int> &list) {
    std::string s;
    for (int v : list) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s.empty() ? "(none)" : s;
}

void quietStandardStreams() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    if (null > 1) close(null);
}

}  // namespace apifuzz
