// The baselines: the system calls themselves, as a careful host would use them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "workloads.h"

extern char **environ;

namespace kivbench {

const char *const kChild = KIV_BENCH_CHILD;
const char *const kBareChild = KIV_BENCH_BARE_CHILD;

const std::string &sendBlock(bool lines) {
    static const std::array<std::string, 2> blocks = [] {
        std::string plain(65536, 'x'), lined;
        while (lined.size() < 65536) lined += std::string(79, 'x') + "\n";
        lined.resize(65536);
        return std::array<std::string, 2>{plain, lined};
    }();
    return blocks[lines ? 1 : 0];
}

namespace {

struct Child {
    pid_t pid = -1;
    int toChild = -1;    // host's write end of the child's stdin, or -1
    int fromChild = -1;  // host's read end of the child's stdout, or -1
};

Child spawn(const char *program, const std::vector<std::string> &args, bool pipeIn, bool pipeOut) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipeIn && pipe2(in, O_CLOEXEC) != 0) std::abort();
    if (pipeOut && pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeIn) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (pipeOut) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, program, &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    if (pipeIn) {
        close(in[0]);
        c.toChild = in[1];
    }
    if (pipeOut) {
        close(out[1]);
        c.fromChild = out[0];
    }
    return c;
}

void readToEnd(int fd) {
    static std::vector<char> buf(65536);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
}

// Reads fd to its end into a block that doubles as it fills, as a host
// that keeps the output does; polled, as a host that also watches a
// deadline or a second pipe must.
void captureToEnd(int fd) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    size_t size = 0, capacity = 4096;
    char *data = static_cast<char *>(std::malloc(capacity));
    for (;;) {
        if (capacity - size < 65536) {
            while (capacity - size < 65536) capacity *= 2;
            data = static_cast<char *>(std::realloc(data, capacity));
            if (data == nullptr) std::abort();
        }
        const ssize_t n = read(fd, data + size, capacity - size - 1);
        if (n > 0) {
            size += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd readable{fd, POLLIN, 0};
            poll(&readable, 1, -1);
        } else {
            break;
        }
    }
    std::free(data);
}

void wait(const Child &c) {
    int status;
    waitpid(c.pid, &status, 0);
}


}  // namespace

void rawCycle(const char *child) {
    Child c = spawn(child, {}, true, true);
    close(c.toChild);
    readToEnd(c.fromChild);
    close(c.fromChild);
    wait(c);
}

void rawSlowCycle() {
    Child c = spawn(kChild, {"pause", "20"}, true, true);
    close(c.toChild);
    readToEnd(c.fromChild);
    close(c.fromChild);
    wait(c);
}

void rawRunCycle(const char *child) {
    Child c = spawn(child, {}, true, true);
    close(c.toChild);
    captureToEnd(c.fromChild);
    close(c.fromChild);
    wait(c);
}

void rawCapture(long long bytes) {
    Child c = spawn(kChild, {"produce", std::to_string(bytes), "none"}, false, true);
    captureToEnd(c.fromChild);
    close(c.fromChild);
    wait(c);
}

void rawReceive(long long bytes, const char *kind) {
    Child c = spawn(kChild, {"produce", std::to_string(bytes), kind}, false, true);
    readToEnd(c.fromChild);
    close(c.fromChild);
    wait(c);
}

void rawSend(long long bytes, bool lines) {
    const std::string &block = sendBlock(lines);
    Child c = spawn(kChild, {"drain"}, true, false);
    for (long long left = bytes; left > 0; left -= 65536) {
        size_t n = left < 65536 ? static_cast<size_t>(left) : 65536;
        const char *p = block.data();
        while (n > 0) {
            const ssize_t put = write(c.toChild, p, n);
            if (put <= 0) std::abort();
            p += put;
            n -= static_cast<size_t>(put);
        }
    }
    close(c.toChild);
    wait(c);
}

}  // namespace kivbench
