// The same work through the library.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "workloads.h"

namespace kivbench {
namespace {

// Puts program before args and ends argv with a null, as kiv_process_createv expects. Any start
// result other than 1 aborts, so no timed round ever goes on with a failed child.
kiv_process *start(const std::vector<const char *> &args, int flags, const char *program = kChild) {
    std::vector<const char *> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    kiv_process *p = kiv_process_createv(argv.data());
    if (kiv_process_start(p, flags) != 1) std::abort();
    return p;
}

// End the input at once, read the output to its end, wait: one life.
void life(kiv_process *p) {
    // Closing the child's input first lets a child that reads its input see the end of it. The
    // loop then reads until receive returns zero or less.
    kiv_process_closeTo(p);
    char buf[4096];
    while (kiv_process_receive(p, buf, sizeof buf) > 0) {
    }
    // Stops the process, waiting, before releasing it, so the child has been reaped by the time
    // the measured call returns.
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace

void libraryCycle(const char *child) { life(start({}, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM, child)); }

// The child gets the arguments "pause" and "20". main treats this row as a 20 ms cycle that is
// kept for its system-call count.
void librarySlowCycle() { life(start({"pause", "20"}, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM)); }

// The child's input at its end at once, its output captured, no limit.
void run(const std::vector<const char *> &args, int flags, const char *program) {
    std::vector<const char *> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    kiv_process *p = kiv_process_createv(argv.data());
    kiv_process_capture output{nullptr, 0};
    // Passes no input (null, 0) and -1 as the limit, and captures the output. Any result other
    // than 1 aborts, and the capture is freed before release.
    if (kiv_process_run(p, flags, nullptr, 0, -1, &output, nullptr) != 1) std::abort();
    kiv_process_freeCapture(&output);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

void libraryRunCycle(const char *child) { run({}, 0, child); }

void libraryCapture(long long bytes) {
    const std::string size = std::to_string(bytes);
    run({"produce", size.c_str(), "none"}, KIV_PROCESS_BINARY, kChild);
}

void libraryReceive(long long bytes, const char *kind, bool binary) {
    const std::string size = std::to_string(bytes);
    kiv_process *p = start({"produce", size.c_str(), kind}, KIV_PROCESS_PIPE_FROM | (binary ? KIV_PROCESS_BINARY : 0));
    // Static, so the 64 KiB buffer is allocated once across all rounds rather than inside each
    // timed run.
    static std::vector<char> buf(65536);
    while (kiv_process_receive(p, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

void libraryReceiveStream(long long bytes, const char *kind) {
    const std::string size = std::to_string(bytes);
    kiv_process *p = start({"produce", size.c_str(), kind}, KIV_PROCESS_PIPE_FROM);
    FILE *from = kiv_process_getFromFile(p);
    static std::vector<char> buf(65536);
    // Reads through the library's stdio stream, where fread returns 0 at end or on error.
    while (std::fread(buf.data(), 1, buf.size(), from) > 0) {
    }
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

void librarySend(long long bytes, const char *kind, bool binary) {
    const std::string &block = sendBlock(kind);
    kiv_process *p = start({"drain"}, KIV_PROCESS_PIPE_TO | (binary ? KIV_PROCESS_BINARY : 0));
    // Sends in 64 KiB pieces taken from the same block. For 100000 bytes that means one piece of
    // 65536 and one of 34464.
    for (long long left = bytes; left > 0; left -= 65536) {
        const int n = left < 65536 ? static_cast<int>(left) : 65536;
        // A short send aborts rather than being retried.
        if (kiv_process_send(p, block.data(), n) != n) std::abort();
    }
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

void librarySendStream(long long bytes, const char *kind) {
    const std::string &block = sendBlock(kind);
    kiv_process *p = start({"drain"}, KIV_PROCESS_PIPE_TO);
    FILE *to = kiv_process_getToFile(p);
    for (long long left = bytes; left > 0; left -= 65536) {
        const size_t n = left < 65536 ? static_cast<size_t>(left) : 65536;
        if (std::fwrite(block.data(), 1, n, to) != n) std::abort();
    }
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

void libraryThrough(long long bytes, const char *kind, bool binary) {
    // Always asks for the unexpanded input, whereas rawThrough asks for the expanded form in text
    // mode.
    const std::string &input = throughInput(bytes, kind, false);
    const char *argv[] = {kChild, "echo", nullptr};
    kiv_process *p = kiv_process_createv(argv);
    kiv_process_capture output{nullptr, 0};
    // Aborts unless the captured output is exactly as long as the input.
    if (kiv_process_run(p, binary ? KIV_PROCESS_BINARY : 0, input.data(), input.size(), -1, &output, nullptr) != 1 ||
        output.size != input.size())
        std::abort();
    kiv_process_freeCapture(&output);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace kivbench
