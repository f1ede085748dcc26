#include "api_fuzzer_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool hasEnded(int pid) {
    char line[512] = {0};
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return true;
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // "pid (name) S ...": the name may hold blanks and parentheses.
    const char *close = std::strrchr(line, ')');
    return read && close != nullptr && close[1] == ' ' && close[2] == 'Z';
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

std::vector<std::string> descriptorTargets() {
    std::vector<std::string> targets;
    for (int fd : openDescriptors()) {
        char target[256] = {0};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        targets.push_back(std::to_string(fd) + "=" + (n > 0 ? target : "?"));
    }
    return targets;
}

std::vector<int> occupyBelow(int top) {
    std::vector<int> held;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return held;
    held.push_back(null);
    for (;;) {
        const int fd = fcntl(null, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        if (fd >= top) {
            close(fd);
            break;
        }
        held.push_back(fd);
    }
    return held;
}

int highestDescriptor() {
    const std::vector<int> fds = openDescriptors();
    return fds.empty() ? -1 : fds.back();
}

bool inSystemCall(int tid) {
    char line[64] = {0};
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // "running" in user space; "-1 ..." when stopped outside a system call.
    return read && std::strncmp(line, "running", 7) != 0 && std::strncmp(line, "-1", 2) != 0;
}

void quietStandardStreams() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    if (null > 1) close(null);
}

}  // namespace apifuzz
