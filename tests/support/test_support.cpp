/*
 * Helpers the tests build on: a record for the test child, data moved through the library's send
 * and receive calls, text split into lines, records compared, and the check that the host is left
 * as it was. The host checks first give late-dying children a chance to be reaped by repeatedly
 * making a failing start, then compare a fresh HostState with the earlier one and report what
 * differs through gtest.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kivtest {

const char *childPath() { return KIV_TEST_CHILD; }

kiv_process *childRecord(const std::vector<std::string> &args) {
    // argv[0] is the child's path, the arguments follow, and a null ends the array; the pointers
    // come from args, which lives through the call.
    std::vector<const char *> v{childPath()};
    for (const std::string &a : args) v.push_back(a.c_str());
    v.push_back(nullptr);
    return kiv_process_createv(v.data());
}

std::string receiveAll(kiv_process *p, int chunk) {
    std::string all;
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (;;) {
        const int n = kiv_process_receive(p, buf.data(), chunk);
        // Zero or negative ends the loop, so an error and the end of data look the same to the
        // caller.
        if (n <= 0) return all;
        all.append(buf.data(), static_cast<size_t>(n));
    }
}

std::string receiveLine(kiv_process *p) {
    std::string line;
    char c = 0;
    // One byte at a time, so nothing past the LF is consumed; a failed receive returns the partial
    // line.
    while (line.empty() || line.back() != '\n') {
        if (kiv_process_receive(p, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

bool sendAll(kiv_process *p, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // At most 1 MiB (1 << 20 bytes) per call, so the count fits an int; e.g. 3 MiB takes three
        // sends, or more where a send takes less.
        const size_t n = data.size() - done < (1u << 20) ? data.size() - done : (1u << 20);
        const int put = kiv_process_send(p, data.data() + done, static_cast<int>(n));
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool sameFields(const kiv_process &a, const kiv_process &b) {
    return a.program == b.program && a.argv == b.argv && a.argc == b.argc && a.process == b.process &&
           a.fromHandle == b.fromHandle && a.toHandle == b.toHandle && a.fromFd == b.fromFd &&
           a.toFd == b.toFd && a.fromFile == b.fromFile && a.toFile == b.toFile && a.alive == b.alive &&
           a.ownsConsole == b.ownsConsole && a.directory == b.directory && a.environment == b.environment &&
           a.exitCode == b.exitCode && a.exitKnown == b.exitKnown && a.flags == b.flags &&
           a.group == b.group && a.errorHandle == b.errorHandle && a.errorFd == b.errorFd &&
           a.errorFile == b.errorFile && a.environmentChanges == b.environmentChanges;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    size_t start = 0;
    // A trailing LF adds no empty last line: "a\nb\n" gives {a, b}, "a\n\nb" gives {a, "", b}, and
    // empty text gives none.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

void letTheLibraryReap() {
    kiv_process *none = kiv_process_create("kiv-no-such-program", nullptr);
    kiv_process_start(none, 0);
    kiv_process_release(none, KIV_PROCESS_STOP_WAIT);
}

namespace {

// Calls that let the library reap, for up to two seconds, until settled
// says so.
template <typename Settled> void reapLateChildren(Settled settled) {
    // 100 rounds of 20 ms bound the wait near two seconds; settled is checked before each round,
    // so an already settled host costs no sleep.
    for (int round = 0; round < 100 && !settled(); ++round) {
        sleepMs(20);
        letTheLibraryReap();
    }
}

}  // namespace

HostState settledHostState() {
    reapLateChildren([] {
        const HostState now;
        // Settled once no child remains, running or unreaped; descriptors are not compared, since
        // the result becomes the new baseline.
        return now.children.empty() && now.zombies == 0;
    });
    return HostState();
}

void expectNothingLeft(const HostState &before) {
    // A child the library lost stays, and fails the comparison below.
    reapLateChildren([&] {
        const HostState now;
        // Stops waiting as soon as nothing differs; the checks below run whatever the outcome, so
        // a lasting difference is reported.
        return now.changesSince(before).empty() && now.children.empty() && now.zombies == 0;
    });
    const HostState now;
    EXPECT_EQ(now.changesSince(before), "");
    EXPECT_EQ(describeProcesses(now.children), "(none)");
    EXPECT_EQ(now.zombies, 0);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sets (or, for null, removes) a variable of the host's own environment.
void setHostVariable(const char *name, const char *value) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, giving null the same meaning as unsetenv.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

}  // namespace kivtest
