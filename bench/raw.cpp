// The baselines: the system calls themselves, as a careful host would use them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "workloads.h"

// Passed to posix_spawn so that each child inherits the host's environment.
extern char **environ;

namespace kivbench {

const char *const kChild = KIV_BENCH_CHILD;
const char *const kBareChild = KIV_BENCH_BARE_CHILD;

namespace {

// Inserts '\r' before each '\n', so "x\n" becomes "x\r\n". The result grows by one byte per
// newline.
std::string expandedOf(const std::string &data) {
    std::string out;
    for (char c : data) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// Builds all six blocks once, on the first call. For each of three line patterns there is a
// 65536-byte block at index 2k and its expanded form at 2k+1. Kind "lf" picks pattern 0, "lf2"
// pattern 1, and anything else pattern 2, which has no newlines. An expanded "lf2" block holds
// 32768 newlines, so it is 98304 bytes long.
const std::string &sendBlock(const char *kind, bool expanded) {
    static const std::array<std::string, 6> blocks = [] {
        std::array<std::string, 6> made;
        const std::string lines[] = {std::string(79, 'x') + "\n", "x\n", "x"};
        for (int k = 0; k < 3; ++k) {
            std::string block;
            while (block.size() < 65536) block += lines[k];
            block.resize(65536);
            made[2 * k] = block;
            made[2 * k + 1] = expandedOf(block);
        }
        return made;
    }();
    const std::string k = kind;
    return blocks[2 * (k == "lf" ? 0 : k == "lf2" ? 1 : 2) + (expanded ? 1 : 0)];
}

const std::string &throughInput(long long bytes, const char *kind, bool expanded) {
    // Made before the first round that needs it (the warm-up), never while timed.
    static std::map<std::string, std::string> made;
    // The key joins the byte count, the kind and "+" when expanded. operator[] inserts an empty
    // string on first use, and references into a std::map stay valid as it grows.
    std::string &data = made[std::to_string(bytes) + kind + (expanded ? "+" : "")];
    if (data.empty() && bytes > 0) {
        const std::string &block = sendBlock(kind);
        // Appends whole blocks and then a partial one, so 100000 bytes take 65536 plus 34464.
        // Expansion is applied to the whole result afterwards.
        for (long long left = bytes; left > 0; left -= 65536)
            data.append(block, 0, left < 65536 ? static_cast<size_t>(left) : 65536);
        if (expanded) data = expandedOf(data);
    }
    return data;
}

namespace {

struct Child {
    pid_t pid = -1;
    int toChild = -1;    // host's write end of the child's stdin, or -1
    int fromChild = -1;  // host's read end of the child's stdout, or -1
};

// The pipes are opened with O_CLOEXEC. The dup2 actions place the child's ends on descriptors 0
// and 1, where dup2 clears close-on-exec, so only those copies survive the exec. A side that is
// not piped is inherited from the host.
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
    // The host closes the child's ends, so the child sees end-of-input when the host closes
    // toChild, and the host sees end-of-output once the child exits.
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

// Discards data until read returns 0 (end) or an error. The buffer is static so it is not
// allocated per run.
void readToEnd(int fd) {
    static std::vector<char> buf(65536);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
}

// A block that doubles as it fills, as a host that keeps the output does.
struct Capture {
    size_t size = 0, capacity = 4096;
    char *data = static_cast<char *>(std::malloc(4096));
    ~Capture() { std::free(data); }
    // 0 at the end (or a failure), -1 when the pipe is empty for now.
    ssize_t readFrom(int fd) {
        // Doubles the capacity until at least 64 KiB are free before each read. On the first call,
        // capacity 4096 with size 0 grows to 65536.
        if (capacity - size < 65536) {
            while (capacity - size < 65536) capacity *= 2;
            data = static_cast<char *>(std::realloc(data, capacity));
            if (data == nullptr) std::abort();
        }
        const ssize_t n = read(fd, data + size, capacity - size - 1);
        if (n > 0) size += static_cast<size_t>(n);
        // EAGAIN maps to -1 (try again after poll), any other error to 0 (treated as end), and
        // anything else to the byte count.
        return n < 0 && errno == EAGAIN ? -1 : n < 0 ? 0 : n;
    }
};

// Reads fd to its end into a growing block; polled, as a host that also
// watches a deadline or a second pipe must.
void captureToEnd(int fd) {
    // Non-blocking, so an empty pipe returns EAGAIN and the loop waits in poll with no timeout
    // instead of blocking in read.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    Capture capture;
    for (;;) {
        const ssize_t n = capture.readFrom(fd);
        if (n == 0) break;
        if (n < 0) {
            pollfd readable{fd, POLLIN, 0};
            poll(&readable, 1, -1);
        }
    }
}

// The same size as the library's (256 KiB in text mode, where it grows the
// pipe to carry a 64 KiB send's expansion in one write).
void growPipe(int fd) { fcntl(fd, F_SETPIPE_SZ, 256 * 1024); }

// The exit status is ignored. Reaping here puts the child's CPU time under RUSAGE_CHILDREN before
// the measured call returns.
void wait(const Child &c) {
    int status;
    waitpid(c.pid, &status, 0);
}


}  // namespace

void rawCycle(const char *child) {
    Child c = spawn(child, {}, true, true);
    // Closes the child's input before reading, matching life in the library side.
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

// Same as rawCycle, but collects the output into a growing buffer with poll, matching the
// library's run path.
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

// In text mode the pipe carries the expanded block, and the pipe is grown to the library's size
// first.
void rawSend(long long bytes, const char *kind, bool binary) {
    const std::string &block = sendBlock(kind, !binary);
    Child c = spawn(kChild, {"drain"}, true, false);
    if (!binary) growPipe(c.toChild);
    for (long long left = bytes; left > 0; left -= 65536) {
        // What the pipe carries for the (up to) 64 KiB that a send of the
        // library takes.
        size_t n = block.size();
        // The last, partial chunk writes the expanded prefix of the block: take bytes plus one per
        // newline among them. For "lf2" with 1000 bytes left, that is 1000 + 500 = 1500 bytes.
        if (left < 65536) {
            const std::string &source = sendBlock(kind);
            const size_t take = static_cast<size_t>(left);
            n = take + (binary ? 0 : static_cast<size_t>(std::count(source.begin(), source.begin() + take, '\n')));
        }
        const char *p = block.data();
        // Loops over partial writes. A write of zero or an error aborts.
        while (n > 0) {
            const ssize_t put = write(c.toChild, p, n);
            if (put <= 0) std::abort();
            p += put;
            n -= static_cast<size_t>(put);
        }
    }
    // Closing the write end gives the draining child its end-of-input before it is reaped.
    close(c.toChild);
    wait(c);
}

void rawThrough(long long bytes, const char *kind, bool binary) {
    // Text mode sends the expanded input, as the pipe would carry it.
    const std::string &input = throughInput(bytes, kind, !binary);
    Child c = spawn(kChild, {"echo"}, true, true);
    // Both ends are non-blocking so a single poll loop can write and read in turn, and neither
    // side stalls while both pipes are full.
    fcntl(c.toChild, F_SETFL, O_NONBLOCK);
    fcntl(c.fromChild, F_SETFL, O_NONBLOCK);
    Capture capture;
    size_t put = 0;
    // Runs until both ends are closed. A closed end is set to -1 and dropped from the next poll
    // set.
    while (c.toChild >= 0 || c.fromChild >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        if (c.toChild >= 0) fds[count++] = {c.toChild, POLLOUT, 0};
        if (c.fromChild >= 0) fds[count++] = {c.fromChild, POLLIN, 0};
        // A failed poll, such as an interrupted one, just polls again.
        if (poll(fds, count, -1) < 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == c.toChild) {
                const ssize_t n = write(c.toChild, input.data() + put, input.size() - put);
                if (n > 0) put += static_cast<size_t>(n);
                // Closes the child's input once everything has been written, or on an error other
                // than EAGAIN, so echo sees the end of its input.
                if (put == input.size() || (n < 0 && errno != EAGAIN)) {
                    close(c.toChild);
                    c.toChild = -1;
                }
            } else if (capture.readFrom(c.fromChild) == 0) {
                close(c.fromChild);
                c.fromChild = -1;
            }
        }
    }
    wait(c);
}

}  // namespace kivbench
