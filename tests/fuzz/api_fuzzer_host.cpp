/*
 * Labels, fills and finds this process's descriptors and reads a thread's state through /proc:
 * descriptors are tagged with their readlink target, low free numbers are filled with /dev/null
 * duplicates, and stdin and stdout are pointed at /dev/null.
 */
#include "api_fuzzer_host.h"

#include "descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace apifuzz {

std::vector<std::string> descriptorTargets() {
    std::vector<std::string> targets;
    for (int fd : kivtest::openDescriptors()) {
        char target[256] = {0};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no NUL; reading at most 255 bytes into the zeroed buffer keeps target
        // terminated.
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
        // F_DUPFD from 0 takes the lowest free number, so gaps fill bottom up until a duplicate
        // reaches top (closed) or none is left.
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
    const std::vector<int> fds = kivtest::openDescriptors();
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
    // A /dev/null opened as 0 or 1 stays open, being one of the streams.
    if (null > 1) close(null);
}

}  // namespace apifuzz
