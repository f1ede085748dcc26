// kiv_process_run: a child run to its end with its input in and its outputs
// out, under one time limit that covers a background process holding the
// pipes; and kiv_process_waitOutput.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "elapsed.h"
#include "failing_allocations.h"
#include "host_state.h"
#include "kiv_process.h"
#include "kiv_process.hpp"
#include "test_support.h"
#include "test_watchdog.h"

namespace {

using kivtest::childRecord;
using kivtest::Clock;
using kivtest::msSince;

// A run's limit counts from the call, its start included, which under Wine
// takes up to a second or more on a busy machine: a limit that must leave
// the child time to write gets that time too.
int withStart(int milliseconds) { return kivtest::underWine() ? milliseconds + 3000 : milliseconds; }

std::string text(const kiv_process_capture &c) { return c.data == nullptr ? std::string() : std::string(c.data, c.size); }

// A run of a record made for the test child; under Wine a start that the
// emulator itself failed is tried again, as kivtest::startChild does.
struct Ran {
    int result = -1;
    int error = 0;  // errno after a result of -1
    std::string output;
    std::string errors;
    bool outputTerminated = true;  // the capture's data has its zero byte
    int code = -1;                 // getExitCode's, or -1 when it has none
    long long ms = 0;
};

Ran runChild(kiv_process *p, int flags, const std::string *input, int milliseconds, bool wantOutput = true,
             bool wantErrors = false) {
    Ran ran;
    for (int attempt = 0;; ++attempt) {
        kiv_process_capture output{reinterpret_cast<char *>(1), 1};  // run sets it whatever it held
        kiv_process_capture errors{reinterpret_cast<char *>(1), 1};
        const Clock::time_point start = Clock::now();
        errno = 0;
        ran.result = kiv_process_run(p, flags, input != nullptr ? input->data() : nullptr,
                                     input != nullptr ? input->size() : 0, milliseconds,
                                     wantOutput ? &output : nullptr, wantErrors ? &errors : nullptr);
        ran.ms = msSince(start);
        ran.error = errno;
        if (ran.result == -1 && kivtest::underWine() && attempt < 2 && ran.error != EINVAL) continue;
        if (wantOutput) {
            ran.output = text(output);
            ran.outputTerminated = output.data != nullptr && output.data[output.size] == '\0';
            kiv_process_freeCapture(&output);
        }
        if (wantErrors) {
            ran.errors = text(errors);
            kiv_process_freeCapture(&errors);
        }
        int code = 0;
        ran.code = kiv_process_getExitCode(p, &code) ? code : -1;
        return ran;
    }
}

Ran runChild(const std::vector<std::string> &args, int flags, const std::string *input, int milliseconds,
             bool wantErrors = false) {
    kiv_process *p = childRecord(args);
    Ran ran = runChild(p, flags, input, milliseconds, true, wantErrors);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(kiv_process_getFromFd(p), 0);
    EXPECT_EQ(kiv_process_getToFd(p), 0);
    EXPECT_EQ(kiv_process_getErrorFd(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    return ran;
}

// A child's own end, with its output and code; its end with input it did
// not read (the host is not ended by SIGPIPE); text and binary both ways.
TEST(Run, EndsWithTheChildsOutputAndCode) {
    const std::string eightMiB(8 << 20, 'i');
    const std::string lines = "x\ny\n";
    // A CR LF cut by the end of a run's first read of an output (4 KiB),
    // with more behind it.
    std::string cutHex;
    for (int i = 0; i < 4095; ++i) cutHex += "61";
    cutHex += "0d0a62";
    const std::string cut = std::string(4095, 'a') + "\nb";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int flags;
        const std::string *input;
        std::string output;
        int code;
    } cases[] = {
        {"code and output", {"write", "68690a", "exit", "7"}, 0, nullptr, "hi\n", 7},
        {"no input is the end of input", {"count"}, 0, nullptr, "0\n", 0},
        {"input left unread", {"exit", "3"}, 0, &eightMiB, "", 3},
        {"input read in part", {"take", "100", "exit", "4"}, KIV_PROCESS_BINARY, &eightMiB, "", 4},
        {"input closed by a child that goes on", {"close-in", "pause", "100", "exit", "5"}, 0, &eightMiB, "", 5},
        {"text input", {"hex"}, 0, &lines, "780d0a790d0a\n", 0},
        {"binary input", {"hex"}, KIV_PROCESS_BINARY, &lines, "780a790a\n", 0},
        // CR LF to LF, a lone CR kept, a CR LF cut across two writes, 0x1A ends the data.
        {"text output", {"write", "610d0a620d63", "pause", "50", "write", "0d", "pause", "50", "write", "0a1a7a"},
         0, nullptr, "a\nb\rc\n", 0},
        {"binary output", {"write", "610d0a620d63", "pause", "50", "write", "0d0a1a7a"}, KIV_PROCESS_BINARY,
         nullptr, "a\r\nb\rc\r\n\x1az", 0},
        {"trailing CR at the end", {"write", "610d"}, 0, nullptr, "a\r", 0},
        {"CR LF across the first read", {"write", cutHex}, 0, nullptr, cut, 0},
        {"past the first read, binary", {"write", cutHex}, KIV_PROCESS_BINARY, nullptr,
         std::string(4095, 'a') + "\r\nb", 0},
        {"pipe bits ignored", {"write", "6f6b"}, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM, nullptr, "ok", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = runChild(c.args, c.flags, c.input, 20000);
        EXPECT_EQ(ran.result, 1);
        EXPECT_EQ(ran.output, c.output);
        EXPECT_TRUE(ran.outputTerminated);
        EXPECT_EQ(ran.code, c.code);
    }
}

// Text input of many pipes' worth, in lines of every length (a CR for each
// LF) and stretches without line ends, goes in expanded and whole however
// the pipe takes it: counted by the child, copied back through its output
// (whose CR LF pairs become LF again), or read in part by a child that then
// ends.
TEST(Run, LargeTextInputGoesInExpandedAndWhole) {
    std::string input;
    unsigned long long state = 0x2545f4914f6cdd1dull;
    // Many pipes' worth either way; Wine's pipes are slower.
    const size_t size = kivtest::underWine() ? (1u << 20) : (6u << 20);
    while (input.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const unsigned pick = static_cast<unsigned>(state >> 40);
        const size_t length = pick % 4 == 0   ? 1 + pick % 3
                              : pick % 4 == 1 ? 70 + pick % 20
                              : pick % 4 == 2 ? 1 + pick % 300
                                              : 5000;
        input.append(length, static_cast<char>('a' + pick % 26));
        if (pick % 4 != 3) input += '\n';
    }
    const size_t lfs = static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"counted", {"count"}, std::to_string(input.size() + lfs) + "\n"},
        {"copied back", {"echo"}, input},
        {"read in part", {"take", "1000000", "exit", "2"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = runChild(c.args, 0, &input, 60000);
        ASSERT_EQ(ran.result, 1);
        EXPECT_EQ(ran.output.size(), c.output.size());
        EXPECT_TRUE(ran.output == c.output);
    }
}

// The child writes more than a pipe holds before it reads all of its
// input, or reads all of it before it writes: neither order can make the
// run and the child wait on each other.
TEST(Run, NoOrderOfReadsAndWritesDeadlocks) {
    const std::string input(8 << 20, 'i');
    const std::string eightMiB = std::to_string(8 << 20);
    const std::string counted = eightMiB + "\n";
    const std::string produced(8 << 20, 'x');
    for (const auto &args :
         {std::vector<std::string>{"produce", eightMiB, "none", "produce-err", eightMiB, "none", "count"},
          std::vector<std::string>{"produce-err", eightMiB, "none", "produce", eightMiB, "none", "count"},
          std::vector<std::string>{"count", "produce-err", eightMiB, "none", "produce", eightMiB, "none"}}) {
        SCOPED_TRACE(args[0]);
        const Ran ran = runChild(args, KIV_PROCESS_BINARY, &input, 60000, true);
        ASSERT_EQ(ran.result, 1);
        EXPECT_EQ(ran.output.size(), produced.size() + counted.size());
        EXPECT_TRUE(ran.output == (args[0] == "count" ? counted + produced : produced + counted));
        EXPECT_EQ(ran.errors.size(), produced.size());
        EXPECT_TRUE(ran.errors == produced);
    }
}

// Standard error on its own capture, in text mode or binary, or merged
// into the output in the order written.
TEST(Run, CapturesErrorsApartOrMerged) {
    const std::vector<std::string> args{"write", "610d0a", "err", "650d0a", "write", "62", "err", "1a66"};
    Ran ran = runChild(args, 0, nullptr, 20000, true);
    EXPECT_EQ(ran.result, 1);
    EXPECT_EQ(ran.output, "a\nb");
    EXPECT_EQ(ran.errors, "e\n");
    ran = runChild(args, KIV_PROCESS_BINARY, nullptr, 20000, true);
    EXPECT_EQ(ran.output, "a\r\nb");
    EXPECT_EQ(ran.errors, "e\r\n\x1a" "f");
    ran = runChild(args, KIV_PROCESS_ERROR_TO_FROM | KIV_PROCESS_BINARY, nullptr, 20000);
    EXPECT_EQ(ran.output, "a\r\ne\r\nb\x1a" "f");
}

// The limit ends a child that sleeps, and also a run whose child ended at
// once but left a background process holding the output pipe: the run
// returns within 100 ms of the limit either way, with what came so far.
TEST(Run, TheLimitCoversTheChildAndWhatHoldsItsPipes) {
    // Long enough for a loaded machine (sanitizers, other builds) to start the
    // child and let it write and exit; the slack covers ending the child, and
    // under the emulator a process takes longer to be ended.
    const int limit = withStart(600);
    const int slack = kivtest::underWine() ? 400 : 150;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int flags;
        int code;  // 256: the limit ended the child
    } cases[] = {
        {"sleeping child", {"write", "7061727431", "pause", "20000"}, 0, 256},
        {"background holder", {"write", "7061727431", "linger", "20000"}, 0, 0},
        {"background holder, own group", {"write", "7061727431", "linger", "20000"}, KIV_PROCESS_OWN_GROUP, 0},
        {"sleeping child, own group", {"write", "7061727431", "pause", "20000"}, KIV_PROCESS_OWN_GROUP, 256},
#ifdef _WIN32
        // The platform's "still active" as the code of a child that has
        // ended: the run saw its end, and the stop keeps the code.
        {"background holder, exit 259", {"write", "7061727431", "linger", "20000", "exit", "259"}, 0, 259},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = runChild(c.args, c.flags, nullptr, limit);
        EXPECT_EQ(ran.result, 0);
        EXPECT_GE(ran.ms, limit);
        EXPECT_LT(ran.ms, limit + slack);
        EXPECT_EQ(ran.output, "part1");
        EXPECT_EQ(ran.code, c.code);
    }
}

// With its own group, the background process is gone when the run returns
// at the limit; without, it runs on, holding nothing of the host's.
TEST(Run, TheLimitEndsTheWholeGroup) {
    for (const int flags : {KIV_PROCESS_OWN_GROUP, 0}) {
        SCOPED_TRACE(flags);
        kiv_process *p = childRecord({"linger-pid", "20000"});
        const Ran ran = runChild(p, flags, nullptr, withStart(300));
        EXPECT_EQ(ran.result, 0);
        const long background = std::atol(ran.output.c_str());
        ASSERT_GT(background, 0);
        if (flags != 0) {
            EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(background); }));
        } else {
            EXPECT_TRUE(kivtest::processRuns(background));
            kivtest::killProcess(background);
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// -1 with empty captures, and nothing started or touched.
TEST(Run, RefusesWhatItCannotRun) {
    kiv_process_capture output{reinterpret_cast<char *>(1), 5};
    kiv_process_capture errors{reinterpret_cast<char *>(1), 5};
    errno = 0;
    EXPECT_EQ(kiv_process_run(nullptr, 0, nullptr, 0, 100, &output, &errors), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(output.data, nullptr);
    EXPECT_EQ(output.size, 0u);
    EXPECT_EQ(errors.data, nullptr);

    // A record that is alive: its child is left alone.
    kiv_process *alive = childRecord({"count"});
    ASSERT_EQ(kivtest::startChild(alive, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM), 1);
    output = {reinterpret_cast<char *>(1), 5};
    errno = 0;
    EXPECT_EQ(kiv_process_run(alive, 0, "x", 1, 100, &output, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kiv_process_getStartError(alive), EINVAL);
    EXPECT_EQ(output.data, nullptr);
    EXPECT_EQ(kiv_process_isAlive(alive), 1);
    ASSERT_EQ(kiv_process_send(alive, "abc", 3), 3);
    kiv_process_closeTo(alive);
    EXPECT_EQ(kivtest::receiveAll(alive), "3\n");
    kiv_process_release(alive, KIV_PROCESS_STOP_WAIT);

    // A null input with a size, and standard error both merged and captured.
    kiv_process *p = childRecord({"exit", "0"});
    errno = 0;
    EXPECT_EQ(kiv_process_run(p, 0, nullptr, 3, 100, &output, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kiv_process_run(p, KIV_PROCESS_ERROR_TO_FROM, nullptr, 0, 100, &output, &errors), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kiv_process_getStartError(p), EINVAL);
    int code = 0;
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "nothing was started";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);

    // A program that cannot start.
    kiv_process *missing = kiv_process_create("kiv-no-such-program-anywhere", nullptr);
    output = {reinterpret_cast<char *>(1), 5};
    EXPECT_EQ(kiv_process_run(missing, 0, "x", 1, 1000, &output, nullptr), -1);
    EXPECT_EQ(kiv_process_getStartError(missing), ENOENT);
    EXPECT_EQ(output.data, nullptr);
    EXPECT_EQ(kiv_process_isAlive(missing), 0);
    kiv_process_release(missing, KIV_PROCESS_STOP_WAIT);

    kiv_process_freeCapture(nullptr);
    kiv_process_capture empty{nullptr, 0};
    kiv_process_freeCapture(&empty);
    kiv_process_freeCapture(&empty);
}

// Memory that runs out at any allocation of the run, the start's and the
// captures' growth included: -1, the child ended, nothing left behind.
TEST(Run, MemoryExhaustedAtEveryAllocationLeavesNothingBehind) {
    kivtest::allowSeconds(120);
    const std::string input(100000, '\n');
    kiv_process *p = childRecord({"produce", "300000", "lf", "produce-err", "10000", "lf", "count"});
    {  // once, so that what the layer makes once (descriptor slots) is made
        const Ran warm = runChild(p, 0, &input, 20000, true, true);
        ASSERT_EQ(warm.result, 1);
    }
    const kivtest::HostState before;
    const long blocks = kiv::os::testing::liveBlocks();
    const long failed = kivtest::failEachAllocationInTurn([&](long n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        kiv_process_capture output{nullptr, 0};
        kiv_process_capture errors{nullptr, 0};
        const int result = kivtest::withAllocationFailing(
            n, [&] { return kiv_process_run(p, 0, input.data(), input.size(), 20000, &output, &errors); });
        if (result == 1) {
            EXPECT_EQ(output.size, 300000u + 7u);
            EXPECT_EQ(std::string(output.data + 300000), "200000\n");
            EXPECT_EQ(errors.size, 10000u);
            kiv_process_freeCapture(&output);
            kiv_process_freeCapture(&errors);
            return true;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(output.data, nullptr);
        EXPECT_EQ(errors.data, nullptr);
        EXPECT_EQ(kiv_process_isAlive(p), 0);
        // A child that the run's stop terminated, but that a loaded machine
        // had not ended within the stop's grace, waits with its handle for
        // the library's next call.
        EXPECT_TRUE(kivtest::eventually([&] {
            kivtest::letTheLibraryReap();
            return kiv::os::testing::liveBlocks() == blocks;
        })) << kiv::os::testing::liveBlocks() << " blocks live, " << blocks << " before";
        kivtest::expectNothingLeft(before);
        return false;
    });
    EXPECT_GT(failed, 3) << "the captures grow through the heap door";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Empty captures, output and error: each its own zero byte, never null,
// however many a host holds at once (beyond the blocks the library keeps
// for them, the heap's), and all of it given back by freeCapture; once they
// are, an empty capture takes no block of the heap.
TEST(Run, EmptyCapturesAreEachTheirOwn) {
    kiv_process *p = childRecord({"exit", "0"});
    kiv_process_capture output{nullptr, 0}, error{nullptr, 0};
    // Once first, so that the descriptors' slots exist (they stay).
    ASSERT_EQ(kiv_process_run(p, 0, nullptr, 0, 20000, &output, &error), 1);
    kiv_process_freeCapture(&output);
    kiv_process_freeCapture(&error);
    const long blocks = kiv::os::testing::liveBlocks();
    constexpr int kRuns = 40;
    std::vector<kiv_process_capture> held(2 * kRuns);
    for (int i = 0; i < kRuns; ++i)
        ASSERT_EQ(kiv_process_run(p, 0, nullptr, 0, 20000, &held[2 * i], &held[2 * i + 1]), 1) << "run " << i;
    std::vector<const char *> seen;
    for (const kiv_process_capture &c : held) {
        ASSERT_NE(c.data, nullptr);
        EXPECT_EQ(c.size, 0u);
        EXPECT_EQ(c.data[0], '\0');
        seen.push_back(c.data);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "two captures share a block";
    for (kiv_process_capture &c : held) kiv_process_freeCapture(&c);
    EXPECT_EQ(kiv::os::testing::liveBlocks(), blocks);
    ASSERT_EQ(kiv_process_run(p, 0, nullptr, 0, 20000, &output, &error), 1);
#ifndef _WIN32
    // Windows reads each output into a block of its own before it knows
    // whether anything comes.
    EXPECT_EQ(kiv::os::testing::liveBlocks(), blocks) << "a kept block for each";
#endif
    kiv_process_freeCapture(&output);
    kiv_process_freeCapture(&error);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Run, AThousandRunsLeaveNothingBehind) {
    kivtest::allowSeconds(150);
    kiv_process *p = childRecord({"write", "6f6b", "exit", "5"});
    ASSERT_EQ(runChild(p, 0, nullptr, 20000).result, 1);
    const kivtest::HostState before;
    const long blocks = kiv::os::testing::liveBlocks();
    const std::string input = "in\n";
    // Under Wine a start alone takes about a tenth of a second: fewer runs
    // there show a leak as well.
    const int runs = kivtest::underWine() ? 250 : 1000;
    for (int i = 0; i < runs; ++i) {
        const Ran ran = runChild(p, i % 2 == 0 ? 0 : KIV_PROCESS_BINARY, i % 3 == 0 ? &input : nullptr, 20000);
        ASSERT_EQ(ran.result, 1) << "run " << i;
        ASSERT_EQ(ran.output, "ok");
        ASSERT_EQ(ran.code, 5);
    }
    EXPECT_EQ(kiv::os::testing::liveBlocks(), blocks);
    kivtest::expectNothingLeft(before);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// kiv::run's limit takes any duration without overflowing on its way in:
// the longest are no limit, and one in floating point is rounded up.
TEST(Run, CppLimitTakesAnyDuration) {
    using namespace std::chrono;
    const std::string child = kivtest::childPath();
    struct Case {
        const char *name;
        void (*set)(kiv::run_options &options);
        bool timedOut;
    } cases[] = {
        {"hours::max()", [](kiv::run_options &o) { o.limit = hours::max(); }, false},
        {"nanoseconds::max()", [](kiv::run_options &o) { o.limit = nanoseconds::max(); }, false},
        {"a minute in a double", [](kiv::run_options &o) { o.limit = duration<double>(60.0); }, false},
        {"50.5 ms in a double", [](kiv::run_options &o) { o.limit = duration<double, std::milli>(50.5); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv::run_options options;
        c.set(options);
        const kiv::run_result r = kiv::run({child, "pause", "300", "write", "6f6b", "exit", "3"}, options);
        EXPECT_EQ(r.timed_out, c.timedOut);
        EXPECT_EQ(r.exit_code, c.timedOut ? 256 : 3);
        EXPECT_EQ(r.output, c.timedOut ? "" : "ok");
    }
}

// kiv::run: binary bytes and exact arguments unless told otherwise, the
// limit as a duration, the start error as an error code.
TEST(Run, FromCpp) {
    using namespace std::chrono_literals;
    const std::string child = kivtest::childPath();
    kiv::run_options options;
    options.input = "a\nb c";
    kiv::run_result r = kiv::run({child, "echo", "args", "x y"}, options);
    EXPECT_TRUE(r.ended());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.end_signal, 0);
    EXPECT_EQ(r.output, "a\nb c" + kivtest::hex("x y") + "\n");
    EXPECT_EQ(kiv::run({child, "exit", "9"}).exit_code, 9);
    EXPECT_FALSE(r.start_error);

    options = {};
    // Time for a start under Wine on a loaded machine, before the child writes.
    options.limit = 1s;
    r = kiv::run({child, "write", "7061727431", "pause", "20000"}, options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 256);
#ifdef _WIN32
    EXPECT_EQ(r.end_signal, 0);
#else
    EXPECT_EQ(r.end_signal, 9) << "SIGKILL";
#endif
    EXPECT_EQ(r.output, "part1");

    options = {};
    options.merge_errors = true;
    r = kiv::run({child, "err", "65", "write", "6f"}, options);
    EXPECT_EQ(r.output, "eo");

    r = kiv::run({"kiv-no-such-program-anywhere"});
    EXPECT_FALSE(r.exit_code);
    EXPECT_FALSE(r.end_signal);
    EXPECT_TRUE(r.start_error);

    kiv::process p({child, "pause", "100", "write", "6f"});
    EXPECT_FALSE(p.wait_output(0ms)) << "no output direction";
    ASSERT_TRUE(p.start(kiv::start_flags::pipe_from));
    EXPECT_EQ(p.wait_output(0ms), kiv::start_flags::none);
    EXPECT_EQ(p.wait_output(20s), kiv::start_flags::pipe_from);
}

// kiv::run changes variables of the environment the child would get
// otherwise, in order, after a whole environment too; a change it cannot
// make is a start error and starts nothing.
TEST(Run, FromCppChangesTheEnvironment) {
    const std::string child = kivtest::childPath();
    kiv::run_options options;
    options.environment = {"KIVRUN_KEPT=1", "KIVRUN_GONE=2", "KIVRUN_CHANGED=3"};
    options.environment_changes = {"KIVRUN_GONE", "KIVRUN_CHANGED=4", "KIVRUN_ADDED=5"};
    kiv::run_result r = kiv::run({child, "environ"}, options);
    ASSERT_TRUE(r.ended());
    const auto holds = [&r](const std::string &entry) {
        return r.output.find(kivtest::hex(entry) + "\n") != std::string::npos;
    };
    EXPECT_TRUE(holds("KIVRUN_KEPT=1")) << r.output;
    EXPECT_FALSE(holds("KIVRUN_GONE=2"));
    EXPECT_FALSE(holds("KIVRUN_CHANGED=3"));
    EXPECT_TRUE(holds("KIVRUN_CHANGED=4"));
    EXPECT_TRUE(holds("KIVRUN_ADDED=5"));

    // Over the host's own environment.
    options = {};
    options.environment_changes = {"KIVRUN_ADDED=6"};
    r = kiv::run({child, "environ"}, options);
    EXPECT_TRUE(holds("KIVRUN_ADDED=6"));
    EXPECT_GT(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "the host's variables stay";

    options.environment_changes = {"=no name"};
    r = kiv::run({child, "write", "6f"}, options);
    EXPECT_EQ(r.start_error, std::errc::invalid_argument);
    EXPECT_FALSE(r.exit_code);
    EXPECT_EQ(r.output, "");
}

// The C++ run's default flags give the child a group of its own: at the
// limit, a background process that the child left holding its output is
// ended too. Without the flag it runs on.
TEST(Run, FromCppLeavesNoProcessAtTheLimit) {
    using namespace std::chrono_literals;
    const std::string child = kivtest::childPath();
    for (const bool ownGroup : {true, false}) {
        SCOPED_TRACE(ownGroup);
        kiv::run_options options;
        options.limit = 300ms;
        if (!ownGroup) options.flags &= ~kiv::start_flags::own_group;
        const kiv::run_result r = kiv::run({child, "linger-pid", "20000"}, options);
        EXPECT_TRUE(r.timed_out);
        const long background = std::atol(r.output.c_str());
        ASSERT_GT(background, 0) << r.output;
        if (ownGroup) {
            EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(background); }));
        } else {
            EXPECT_TRUE(kivtest::processRuns(background));
            kivtest::killProcess(background);
        }
    }
}

// waitOutput: data, the end, a byte held back, its time-out (never before
// the limit), and no direction.
TEST(WaitOutput, SeesDataTheEndAndAHeldByte) {
    EXPECT_EQ(kiv_process_waitOutput(nullptr, 0), -1);

    kiv_process *p = childRecord({"pause", "300", "write", "610d62", "pause", "20000"});
    EXPECT_EQ(kiv_process_waitOutput(p, 0), -1) << "never started";
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(kiv_process_waitOutput(p, 100), 0);
    EXPECT_GE(msSince(start), 100);
    EXPECT_EQ(kiv_process_waitOutput(p, 20000), KIV_PROCESS_PIPE_FROM);
    EXPECT_GE(msSince(start), 250);
    // "a\rb" read two at a time: the CR needs the b to be decided, and the
    // b is held for the next receive while the pipe is empty.
    char buffer[2];
    ASSERT_EQ(kiv_process_receive(p, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "a\r");
#ifdef _WIN32
    // The runtime delivers its kept byte only with more data or the end,
    // and a receive would wait for those: nothing to report yet.
    EXPECT_EQ(kiv_process_waitOutput(p, 0), 0) << "the runtime's kept byte";
#else
    EXPECT_EQ(kiv_process_waitOutput(p, 0), KIV_PROCESS_PIPE_FROM) << "the held byte";
    ASSERT_EQ(kiv_process_receive(p, buffer, 2), 1);
    EXPECT_EQ(buffer[0], 'b');
#endif
    start = Clock::now();
    EXPECT_EQ(kiv_process_waitOutput(p, 200), 0);
    EXPECT_GE(msSince(start), 200);
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    EXPECT_EQ(kiv_process_waitOutput(p, 0), -1) << "closed";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);

    // After the child's end, its last data and then its end are reported.
    kiv_process *ended = childRecord({"write", "6f6b"});
    ASSERT_EQ(kivtest::startChild(ended, KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_EQ(kiv_process_wait(ended, 20000), 1);
    EXPECT_EQ(kiv_process_waitOutput(ended, 20000), KIV_PROCESS_PIPE_FROM);
    EXPECT_EQ(kivtest::receiveAll(ended), "ok");
    EXPECT_EQ(kiv_process_waitOutput(ended, 20000), KIV_PROCESS_PIPE_FROM) << "the end";
    kiv_process_release(ended, KIV_PROCESS_STOP_WAIT);
}

// After a 0x1A ended the data, with the pipe open and empty, the end is
// reported at once.
TEST(WaitOutput, SeesTheEndAtA1A) {
    kiv_process *p = childRecord({"write", "611a62", "pause", "20000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_EQ(kiv_process_waitOutput(p, 20000), KIV_PROCESS_PIPE_FROM);
    char buffer[8];
    ASSERT_EQ(kiv_process_receive(p, buffer, sizeof buffer), 1);
    EXPECT_EQ(kiv_process_receive(p, buffer, sizeof buffer), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(kiv_process_waitOutput(p, 5000), KIV_PROCESS_PIPE_FROM);
    EXPECT_LT(msSince(start), 1000);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// A 0x1A that comes with data in one write ends the data as one of its own
// does: once a receive has had the data, the end is reported at once, on
// From and on Error, though the child holds its pipes open.
TEST(WaitOutput, SeesTheEndAtA1AWrittenWithData) {
    struct Case {
        const char *name;
        const char *command;
        int bit;
        int (*receive)(kiv_process *, void *, int);
    } cases[] = {
        {"From", "write", KIV_PROCESS_PIPE_FROM, kiv_process_receive},
        {"Error", "err", KIV_PROCESS_PIPE_ERROR, kiv_process_receiveError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p = childRecord({c.command, "6162631a", "pause", "20000"});
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR), 1);
        ASSERT_EQ(kiv_process_waitOutput(p, 20000), c.bit);
        std::string got;
        char buffer[8];
        for (int n = 0; got.size() < 3 && (n = c.receive(p, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(got, "abc");
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(kiv_process_waitOutput(p, 5000), c.bit);
        EXPECT_LT(msSince(start), 1000);
        EXPECT_EQ(c.receive(p, buffer, sizeof buffer), 0);
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
}

// Error alone, then both, and the bits of each.
TEST(WaitOutput, SeesErrorAndBoth) {
    kiv_process *p = childRecord({"err", "65", "pause", "300", "write", "6f", "pause", "20000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR), 1);
    EXPECT_EQ(kiv_process_waitOutput(p, 20000), KIV_PROCESS_PIPE_ERROR);
    EXPECT_TRUE(kivtest::eventually([&] { return kiv_process_waitOutput(p, 0) == (KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR); }));
    char c = 0;
    ASSERT_EQ(kiv_process_receiveError(p, &c, 1), 1);
    EXPECT_EQ(c, 'e');
    EXPECT_EQ(kiv_process_waitOutput(p, 0), KIV_PROCESS_PIPE_FROM);
    kiv_process_closeFrom(p);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(kiv_process_waitOutput(p, 100), 0) << "Error alone, nothing in it";
    EXPECT_GE(msSince(start), 100);
    kiv_process_closeError(p);
    EXPECT_EQ(kiv_process_waitOutput(p, 0), -1);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// A watchdog's close ends a waitOutput without limit.
TEST(WaitOutput, ACloseFromAnotherThreadEndsTheWait) {
    kiv_process *p = childRecord({"pause", "20000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    std::thread watchdog([p] {
        kivtest::sleepMs(200);
        kiv_process_closeFrom(p);
    });
    EXPECT_EQ(kiv_process_waitOutput(p, -1), KIV_PROCESS_PIPE_FROM);
    watchdog.join();
    EXPECT_EQ(kiv_process_waitOutput(p, 0), -1);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// A close of one of two watched directions from another thread ends the
// wait with that direction's bit alone: the other still has nothing, and a
// receive on it would wait.
TEST(WaitOutput, ACloseOfOneDirectionReportsThatOneAlone) {
    struct Case {
        const char *name;
        void (*close)(kiv_process *);
        int bit;
    } cases[] = {
        {"From", kiv_process_closeFrom, KIV_PROCESS_PIPE_FROM},
        {"Error", kiv_process_closeError, KIV_PROCESS_PIPE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p = childRecord({"pause", "20000"});
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR), 1);
        std::thread watchdog([&] {
            kivtest::sleepMs(200);
            c.close(p);
        });
        EXPECT_EQ(kiv_process_waitOutput(p, -1), c.bit);
        watchdog.join();
        EXPECT_EQ(kiv_process_waitOutput(p, 100), 0) << "the other direction has nothing";
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
}

}  // namespace
