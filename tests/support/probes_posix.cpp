// Counting what a Linux host holds: its fds and its unreaped children.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/ioctl.h>

#include "handle.h"
#include "test_support.h"

namespace kivtest {

namespace {
int fdOf(void *pipeHandle) { return static_cast<kiv::os::posix::Handle *>(pipeHandle)->fd; }
}  // namespace

void rawWrite(void *pipeHandle, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fdOf(pipeHandle), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string rawRead(void *pipeHandle, size_t atMost) {
    std::string buf(atMost, '\0');
    ssize_t n;
    do {
        n = read(fdOf(pipeHandle), &buf[0], atMost);
    } while (n < 0 && errno == EINTR);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

size_t rawAvailable(void *pipeHandle) {
    int n = 0;
    return ioctl(fdOf(pipeHandle), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

bool pipeWritersGone(void *pipeHandle) {
    pollfd ready{fdOf(pipeHandle), POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

HostInputWithData::HostInputWithData(const std::string &data) {
    saved_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) return;
    if (fds[0] != 0) {  // with fd 0 closed, the pipe's read end is fd 0 already
        dup2(fds[0], 0);
        close(fds[0]);
    }
    writer_ = reinterpret_cast<void *>(static_cast<intptr_t>(fds[1]));
}

HostInputWithData::~HostInputWithData() {
    if (saved_ >= 0) {
        dup2(saved_, 0);
        close(saved_);
    } else {
        close(0);
    }
    close(static_cast<int>(reinterpret_cast<intptr_t>(writer_)));
}

size_t HostInputWithData::waiting() const {
    int n = 0;
    return ioctl(0, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

int openDescriptorCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the directory's own fd
}

std::string inheritedDescriptors() {
    std::string list;
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) == 0) list += " " + std::to_string(fd);
    }
    return list;
}

namespace {
// State letter and parent of a process, from /proc/PID/stat; false if gone.
bool statOf(long pid, char *state, long *parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    try {
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {  // the process went away during the read (ESRCH)
        return false;
    }
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(all.substr(close + 2));
    rest >> *state >> *parent;
    return true;
}
}  // namespace

int zombieChildren() {
    const long self = static_cast<long>(getpid());
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return -1;
    int zombies = 0;
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        char state = 0;
        long parent = 0;
        if (statOf(pid, &state, &parent) && parent == self && state == 'Z') ++zombies;
    }
    closedir(dir);
    return zombies;
}

bool processRuns(long pid) {
    char state = 0;
    long parent = 0;
    return statOf(pid, &state, &parent) && state != 'Z' && state != 'X';
}

std::string standardStreams() {
    std::string all;
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st;
        all += fstat(fd, &st) == 0 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : "closed";
        all += " ";
    }
    return all;
}

bool underWine() { return false; }

int startChild(kiv_process *p, int flags) { return kiv_process_start(p, flags); }

int emulatorRetries() { return 0; }

}  // namespace kivtest
