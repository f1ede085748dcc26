// The end of a child as a host learns it: the exit code, and a wait with a
// time limit that closes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "elapsed.h"
#include "kiv_process.h"
#include "os/os.h"
#include "test_support.h"

using kivtest::childRecord;

namespace {

using kivtest::Clock;
using kivtest::msSince;

// The child has ended, as the platform sees it, though the record has not
// looked yet: its handle is signalled (its code may be 259, "still active").
void waitUntilGone(kiv_process *p) {
    using namespace kiv::os;
    ASSERT_TRUE(kivtest::eventually([&] { return WaitForSingleObject(p->process, 0) == WAIT_OBJECT_0; }, 20000));
}

enum class Seen { ByWait, ByIsAlive, ByStopWait, ByStopTerminate };

// The record sees its child's end in the way the case names.
void seeTheEnd(kiv_process *p, Seen seen) {
    switch (seen) {
    case Seen::ByWait:
        EXPECT_EQ(kiv_process_wait(p, -1), 1);
        break;
    case Seen::ByIsAlive:
        EXPECT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }, 20000));
        break;
    case Seen::ByStopWait:
        kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
        break;
    case Seen::ByStopTerminate:
        kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
        break;
    }
}

#ifdef _WIN32
constexpr int kTerminateSignal = 0;
#else
constexpr int kTerminateSignal = SIGKILL;
#endif

struct CodeCase {
    const char *name;
    std::vector<std::string> child;
    Seen seen;
    bool endedFirst;  // the child has ended before the record looks
    int code;
};

TEST(ExitAndWait, CodesAsTheHostSeesThem) {
    const std::vector<CodeCase> cases{
        {"exit 0, wait", {"exit", "0"}, Seen::ByWait, false, 0},
        {"exit 3, isAlive", {"exit", "3"}, Seen::ByIsAlive, false, 3},
        {"exit 255, stop WAIT", {"exit", "255"}, Seen::ByStopWait, false, 255},
        {"terminated", {"pause", "60000"}, Seen::ByStopTerminate, false, 256},
        {"ended before the terminating stop", {"exit", "7"}, Seen::ByStopTerminate, true, 7},
        {"ended before the wait", {"exit", "5"}, Seen::ByWait, true, 5},
#ifdef _WIN32
        // The platform's "still active" as a code: the handle tells the end.
        {"exit 259, wait", {"exit", "259"}, Seen::ByWait, false, 259},
        {"exit 259, isAlive", {"exit", "259"}, Seen::ByIsAlive, false, 259},
        {"exit 259, stop WAIT", {"exit", "259"}, Seen::ByStopWait, false, 259},
        {"exit 259, ended before the terminating stop", {"exit", "259"}, Seen::ByStopTerminate, true, 259},
#endif
    };
    for (const CodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p = childRecord(c.child);
        ASSERT_EQ(kivtest::startChild(p, 0), 1);
        if (c.endedFirst) waitUntilGone(p);
        int code = -12345;
        EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "the record has not seen the end yet";
        seeTheEnd(p, c.seen);
        EXPECT_EQ(code, -12345);
        ASSERT_EQ(kiv_process_getExitCode(p, &code), 1);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(kiv_process_wait(p, 0), 1) << "an end seen is an end";
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

#ifndef _WIN32
// Ended by a signal the library did not send: 128 + the signal, as shells say.
TEST(ExitAndWait, SignalGivesTheShellsCode) {
    kiv_process *p = childRecord({"pid", "pause", "60000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(kivtest::receiveLine(p))), SIGTERM), 0);
    EXPECT_EQ(kiv_process_wait(p, 20000), 1);
    int code = 0;
    ASSERT_EQ(kiv_process_getExitCode(p, &code), 1);
    EXPECT_EQ(code, 128 + SIGTERM);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}
#endif

// How the child ended, beside its code, whichever call sees the end: a
// signal reads as itself with the shell's code, an exit with that same code
// as signal 0, and a terminating stop as SIGKILL with its own code. Windows
// has no signals: always 0, the code tells.
struct SignalCase {
    const char *name;
    std::vector<std::string> child;  // empty: the shell line below
    const char *shell;
    Seen seen;
    bool endedFirst;
    int code;
    int signal;
};

TEST(ExitAndWait, SignalBesideTheCode) {
    std::vector<SignalCase> cases{
        {"exit 0, wait", {"exit", "0"}, nullptr, Seen::ByWait, false, 0, 0},
        {"terminated", {"pause", "60000"}, nullptr, Seen::ByStopTerminate, false, 256, kTerminateSignal},
        {"ended before the terminating stop", {"exit", "7"}, nullptr, Seen::ByStopTerminate, true, 7, 0},
#ifndef _WIN32
        {"SIGTERM, wait", {"raise", "15"}, nullptr, Seen::ByWait, false, 143, 15},
        {"SIGTERM, isAlive", {"raise", "15"}, nullptr, Seen::ByIsAlive, false, 143, 15},
        {"SIGTERM, stop WAIT", {"raise", "15"}, nullptr, Seen::ByStopWait, false, 143, 15},
        {"SIGKILL of its own, then a terminating stop", {"raise", "9"}, nullptr, Seen::ByStopTerminate, true, 137, 9},
        {"SIGSEGV, stop WAIT", {"raise", "11"}, nullptr, Seen::ByStopWait, false, 139, 11},
        {"exit 143, wait", {"exit", "143"}, nullptr, Seen::ByWait, false, 143, 0},
        {"exit 143, stop WAIT", {"exit", "143"}, nullptr, Seen::ByStopWait, false, 143, 0},
        {"sh: kill -TERM $$", {}, "kill -TERM $$", Seen::ByWait, false, 143, 15},
        {"sh: exit 143", {}, "exit 143", Seen::ByWait, false, 143, 0},
#else
        {"exit 3, stop WAIT", {"exit", "3"}, nullptr, Seen::ByStopWait, false, 3, 0},
        {"exit 3, isAlive", {"exit", "3"}, nullptr, Seen::ByIsAlive, false, 3, 0},
#endif
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p = c.shell != nullptr ? kiv_process_create("/bin/sh", "-c", c.shell, nullptr) : childRecord(c.child);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(kivtest::startChild(p, c.shell != nullptr ? KIV_PROCESS_EXACT_ARGUMENTS : 0), 1);
        if (c.endedFirst) waitUntilGone(p);
        int signal = -12345;
        EXPECT_EQ(kiv_process_getEndSignal(p, &signal), 0) << "the record has not seen the end yet";
        seeTheEnd(p, c.seen);
        EXPECT_EQ(signal, -12345);
        int code = -12345;
        ASSERT_EQ(kiv_process_getExitCode(p, &code), 1);
        EXPECT_EQ(code, c.code);
        ASSERT_EQ(kiv_process_getEndSignal(p, &signal), 1);
        EXPECT_EQ(signal, c.signal);
        EXPECT_EQ(kiv_process_getEndSignal(p, nullptr), 0);
        // The next start forgets it with the code.
        if (c.shell == nullptr) {
            ASSERT_EQ(kivtest::startChild(p, 0), 1);
            EXPECT_EQ(kiv_process_getEndSignal(p, &signal), 0) << "a new child";
            kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    int signal = -12345;
    EXPECT_EQ(kiv_process_getEndSignal(nullptr, &signal), 0);
    EXPECT_EQ(signal, -12345);
}

// Where the end is not known, nothing is stored and wait says so.
TEST(ExitAndWait, NoCodeWhereTheEndIsUnknown) {
    int code = -12345;
    EXPECT_EQ(kiv_process_getExitCode(nullptr, &code), 0);
    EXPECT_EQ(kiv_process_wait(nullptr, 0), -1);
    EXPECT_EQ(kiv_process_wait(nullptr, -1), -1);

    // A child left running keeps none of the host's standard streams, which
    // a test runner reads to their end.
    kiv_process *p = childRecord({"pause", "5000"});
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "never started";
    EXPECT_EQ(kiv_process_wait(p, -1), -1) << "never started";

    ASSERT_EQ(kivtest::startChild(p, 3 | KIV_PROCESS_ERROR_TO_FROM), 1);
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "running";
    EXPECT_EQ(kiv_process_getExitCode(p, nullptr), 0);
    EXPECT_EQ(kiv_process_wait(p, 0), 0) << "running, only a look";
    const std::vector<long> leftRunning = kivtest::descendantProcesses();
    kiv_process_stop(p, 2);
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "left running";
    EXPECT_EQ(kiv_process_wait(p, -1), -1) << "left running";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    // Ended here, so that a later test in this process does not find it
    // among the host's children.
    for (long pid : leftRunning) kivtest::killProcess(pid);

    // A start forgets the earlier child's code, and a failed start has none.
    p = childRecord({"exit", "4"});
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    ASSERT_EQ(kiv_process_wait(p, -1), 1);
    ASSERT_EQ(kiv_process_getExitCode(p, &code), 1);
    ASSERT_EQ(kiv_process_setDirectory(p, "kiv-no-such-directory"), 1);
    EXPECT_EQ(kiv_process_start(p, 0), 0);
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "after a failed start";
    EXPECT_EQ(kiv_process_wait(p, -1), -1) << "after a failed start";
    ASSERT_EQ(kiv_process_setDirectory(p, nullptr), 1);
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "a new child";
    EXPECT_EQ(kiv_process_wait(p, -1), 1);
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
    EXPECT_EQ(code, 4);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(code, 4);
}

// A wait of 100 ms on a child that runs two seconds: 0, never before the
// 100 ms are up (the upper bound leaves room for a loaded machine).
TEST(ExitAndWait, TimedWaitReturnsWhenTheTimeIsUp) {
    kiv_process *p = childRecord({"pause", "2000"});
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    for (int round = 0; round < 3; ++round) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(kiv_process_wait(p, 100), 0);
        const long long took = msSince(start);
        EXPECT_GE(took, 100);
        EXPECT_LT(took, 1500);
    }
    EXPECT_EQ(kiv_process_isAlive(p), 1) << "a wait that timed out changes nothing";
    EXPECT_NE(kiv_process_getId(p), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(kiv_process_wait(p, 60000), 1);
    EXPECT_LT(msSince(start), 20000);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(kiv_process_getId(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The record after a wait that saw the end is the record after isAlive
// answered 0: what the child wrote last is still there.
TEST(ExitAndWait, OutputIsReceivedAfterTheWait) {
    kiv_process *p = childRecord({"write", "6c6173740d0a776f726473", "exit", "9"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    ASSERT_EQ(kiv_process_wait(p, -1), 1);
    EXPECT_EQ(kiv_process_getFromFd(p), 0) << "not alive";
    EXPECT_EQ(kivtest::receiveAll(p), "last\nwords");
    int code = 0;
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
    EXPECT_EQ(code, 9);
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 1) << "a stop after the end keeps the code";
    EXPECT_EQ(code, 9);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A wait closes nothing: a child that writes more than a pipe holds ends
// only because another thread reads meanwhile.
TEST(ExitAndWait, WaitWhileAnotherThreadReceives) {
    constexpr int kBytes = 1 << 20;
    kiv_process *p = childRecord({"produce", std::to_string(kBytes), "none", "exit", "0"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    std::string received;
    std::thread reader([&] { received = kivtest::receiveAll(p); });
    EXPECT_EQ(kiv_process_wait(p, 60000), 1);
    reader.join();
    EXPECT_EQ(received.size(), static_cast<size_t>(kBytes));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace
