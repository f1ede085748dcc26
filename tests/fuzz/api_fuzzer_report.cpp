#include "api_fuzzer_report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace apifuzz {

namespace {

std::mutex traceLock;
std::string trace;  // the program as run so far, for a failure report
std::atomic<long long> opStartedMs{0};  // 0: no call in progress
std::atomic<int> hangLimitMs{3000};
std::atomic<int> callLimitMs{3000};

// One line of the trace or of a fault, cut at 511 bytes.
struct Line {
    char text[512];
};

Line formatLine(const char *format, va_list args) {
    Line line;
    std::vsnprintf(line.text, sizeof line.text, format, args);
    return line;
}

}  // namespace

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void note(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const Line line = formatLine(format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(traceLock);
    trace += line.text;
    trace += '\n';
}

[[noreturn]] void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const Line line = formatLine(format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> guard(traceLock);
        std::fprintf(stderr, "api_fuzzer: program:\n%sapi_fuzzer: FAULT: %s\n", trace.c_str(), line.text);
    }
    std::abort();
}

// A call that blocks past what the program's children make possible is a
// fault of its own; reporting it here names the call, where a time-out of
// the fuzzer would only name the input.
void watchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long started = opStartedMs.load();
        if (started != 0 && nowMs() - started > callLimitMs.load())
            fail("a call blocked for more than %d ms", callLimitMs.load());
    }
}

Timed::Timed(int limitMs) {
    callLimitMs.store(limitMs > 0 ? std::min(limitMs, hangLimitMs.load()) : hangLimitMs.load());
    opStartedMs.store(nowMs());
}

Timed::~Timed() { opStartedMs.store(0); }

bool known(const char *name) {
    static const std::string list = [] {
        const char *v = std::getenv("KIV_API_FUZZER_KNOWN");
        return std::string(",") + (v != nullptr ? v : "") + ",";
    }();
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

void startWatchdog() {
    if (const char *limit = std::getenv("KIV_API_FUZZER_HANG_MS")) hangLimitMs.store(std::atoi(limit));
    std::thread(watchdog).detach();
}

void clearTrace() {
    std::lock_guard<std::mutex> guard(traceLock);
    trace.clear();
}

void printTrace() {
    std::lock_guard<std::mutex> guard(traceLock);
    std::fprintf(stderr, "%s", trace.c_str());
}

}  // namespace apifuzz
