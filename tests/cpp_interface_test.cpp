// The C++ interface: ownership (destructor, moves), the failures a host meets,
// sends that do not all go in, and a watchdog stopping a reading worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if __has_include(<span>)
#include <span>
#endif

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define KIV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIV_UNDER_TSAN 1
#endif
#endif

#include "kiv_process.hpp"
#include "test_support.h"

using kiv::start_flags;
using kiv::stop_mode;

namespace {

static_assert(!std::is_copy_constructible_v<kiv::process> && !std::is_copy_assignable_v<kiv::process>);
static_assert(std::is_nothrow_move_constructible_v<kiv::process> &&
              std::is_nothrow_move_assignable_v<kiv::process> && std::is_nothrow_destructible_v<kiv::process>);
static_assert(static_cast<int>(start_flags::pipe_to | start_flags::pipe_from) ==
              (KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM));

const start_flags both = start_flags::pipe_to | start_flags::pipe_from;

kiv::process child(const std::vector<std::string> &commands, stop_mode onDestroy = stop_mode::wait) {
    std::vector<std::string> args{kivtest::childPath()};
    args.insert(args.end(), commands.begin(), commands.end());
    return kiv::process(args, onDestroy);
}

// The child's first output line, its process id.
long pidLine(kiv::process &p) {
    std::string line;
    char c = 0;
    while (p.receive(&c, 1) == 1 && c != '\n') line += c;
    return std::stol(line);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(CppInterface, RoundTripFromEitherConstructor) {
    const std::string input = "pear\napple\n" + std::string(100000, 'x') + "\nend\n";
    kiv::process fromList{kivtest::childPath(), "echo"};
    kiv::process fromVector = child({"echo"});
    for (kiv::process *p : {&fromList, &fromVector}) {
        ASSERT_TRUE(*p);
        ASSERT_TRUE(p->start(both));
        EXPECT_TRUE(p->is_alive());
        EXPECT_NE(p->id(), 0);
        std::string output;
        std::thread reader([&] { output = p->read_all(); });  // the input outgrows the pipe
        EXPECT_EQ(p->send(input), input.size());
        p->close_to();
        reader.join();
        EXPECT_EQ(output, input);
        EXPECT_EQ(p->read_all(), "");
    }
}

// An object that holds no record answers as the C operations do for null.
void expectEmpty(kiv::process &p) {
    char buffer[8];
    EXPECT_FALSE(p);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.native_handle(), nullptr);
    EXPECT_FALSE(p.start(both));
    EXPECT_EQ(p.send("data\n"), 0u);
    EXPECT_EQ(p.receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(p.read_all(), "");
    EXPECT_EQ(p.to_fd(), 0);
    EXPECT_EQ(p.from_fd(), 0);
    EXPECT_EQ(p.to_file(), nullptr);
    EXPECT_EQ(p.from_file(), nullptr);
    EXPECT_EQ(p.receive_error(buffer, sizeof buffer), -1);
    EXPECT_EQ(p.error_fd(), 0);
    EXPECT_EQ(p.error_file(), nullptr);
    for (const kiv::direction d : kiv::directions) {
        SCOPED_TRACE(static_cast<int>(d));
        EXPECT_EQ(p.receive(d, buffer, sizeof buffer), -1);
        EXPECT_EQ(p.read_all(d), "");
        EXPECT_EQ(p.fd(d), 0);
        EXPECT_EQ(p.file(d), nullptr);
    }
    EXPECT_FALSE(p.is_alive());
    EXPECT_EQ(p.id(), 0);
    p.close_to();
    p.close_from();
    p.close_error();
    for (const kiv::direction d : kiv::directions) p.close(d);
    p.stop(stop_mode::terminate);
}

TEST(CppInterface, ObjectsWithoutRecordAnswerLikeNull) {
    struct Case {
        const char *name;
        kiv::process p;
    };
    Case cases[] = {
        {"default", kiv::process()},
        {"empty vector", kiv::process(std::vector<std::string>{})},
        // A NUL byte would cut the C string short: the child would get
        // other arguments than the host gave.
        {"NUL in an argument", kiv::process{kivtest::childPath(), std::string_view("args\0x", 6)}},
        {"NUL in the program", kiv::process(std::vector<std::string>{std::string("echo\0", 5)})},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectEmpty(c.p);
    }
}

TEST(CppInterface, FailedStartIsFalseAndLeavesTheObjectUsable) {
    kiv::process missing{"kiv-no-such-program", "x"};
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing.start_error());
    EXPECT_FALSE(missing.start(both));
    EXPECT_EQ(missing.start_error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.start_error().category(), std::generic_category());
    EXPECT_FALSE(missing.is_alive());
    EXPECT_EQ(missing.to_fd(), 0);
    EXPECT_EQ(missing.send("x"), 0u);

    kiv::process twice = child({"pause", "200"});
    ASSERT_TRUE(twice.start(start_flags::none));
    EXPECT_FALSE(twice.start(both));  // already alive
    EXPECT_EQ(twice.start_error(), std::errc::invalid_argument);
    twice.stop();
    EXPECT_TRUE(twice.start(start_flags::pipe_from));  // a stopped record starts again
    EXPECT_FALSE(twice.start_error());
    EXPECT_EQ(twice.read_all(), "");
    EXPECT_FALSE(kiv::process().start_error());
}

// The polite stop as a C++ host writes it: ask, wait a moment, then end.
TEST(CppInterface, InterruptThenWait) {
    kiv::process p = child({"on-interrupt", "4", "pause", "30000"}, stop_mode::terminate);
    EXPECT_FALSE(p.interrupt());  // not started
    ASSERT_TRUE(p.start(start_flags::pipe_from | start_flags::own_group));
    std::string ready(6, '\0');
    ASSERT_EQ(p.receive(ready.data(), ready.size()), 6);
    ASSERT_EQ(ready, "ready\n");
    // Wine has no Ctrl-Break for a group: nothing is sent there.
    const bool sent = p.interrupt();
    EXPECT_EQ(sent, !kivtest::underWine());
    if (sent) {
        EXPECT_EQ(p.wait(std::chrono::seconds(10)).code(), std::optional<int>(4));
    }
    p.stop(stop_mode::terminate);
    EXPECT_FALSE(p.interrupt());
    EXPECT_FALSE(kiv::process().interrupt());
}

TEST(CppInterface, FlagsChooseTheDirections) {
    struct Case {
        start_flags flags;
        bool to, from;
    };
    const Case cases[] = {{start_flags::none, false, false},
                          {start_flags::pipe_to, true, false},
                          {start_flags::pipe_from, false, true},
                          {both, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        kiv::process p = child({"pause", "100"});
        ASSERT_TRUE(p.start(c.flags));
        EXPECT_EQ(p.to_fd() != 0, c.to);
        EXPECT_EQ(p.from_fd() != 0, c.from);
        EXPECT_EQ(p.to_file() != nullptr, c.to);
        EXPECT_EQ(p.from_file() != nullptr, c.from);
    }
    start_flags f = start_flags::pipe_to;
    f |= start_flags::pipe_from;
    EXPECT_EQ(f, both);
    f &= start_flags::pipe_from;
    EXPECT_EQ(f, start_flags::pipe_from);
    EXPECT_EQ(both & start_flags::pipe_to, start_flags::pipe_to);
    f ^= start_flags::binary;
    EXPECT_EQ(f, start_flags::pipe_from | start_flags::binary);
    f ^= start_flags::binary;
    EXPECT_EQ(f, start_flags::pipe_from);

    static_assert(kiv::has(both, start_flags::pipe_to) && kiv::has(both, both));
    static_assert(!kiv::has(start_flags::pipe_to, both) && !kiv::has(both, start_flags::binary));
    static_assert(kiv::has(both, start_flags::none));
    static_assert((both & ~start_flags::pipe_to) == start_flags::pipe_from);
    static_assert((both ^ start_flags::pipe_from) == start_flags::pipe_to);

    // Flags without one: the bits ~ sets beyond those have no meaning, and
    // the start ignores them.
    kiv::process p = child({"write", kivtest::hex("a\r\nb")});
    ASSERT_TRUE(p.start((both | start_flags::binary) & ~start_flags::binary));
    EXPECT_EQ(p.read_all(), "a\nb");
}

TEST(CppInterface, StreamsAndDescriptorsBelongToTheRecord) {
    kiv::process p = child({"echo"});
    ASSERT_TRUE(p.start(both));
    std::FILE *to = p.to_file();
    std::FILE *from = p.from_file();
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(p.to_file(), to);
    EXPECT_GE(std::fputs("through streams\n", to), 0);
    p.close_to();  // writes out the stream, and echo sees the end
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
    EXPECT_STREQ(line, "through streams\n");
    EXPECT_EQ(p.to_fd(), 0);
    p.close_from();
    EXPECT_EQ(p.from_fd(), 0);
    EXPECT_EQ(p.from_file(), nullptr);
    p.stop();
    EXPECT_FALSE(p.is_alive());
    EXPECT_EQ(p.id(), 0);
}

TEST(CppInterface, NativeHandleIsTheRecordTheObjectKeeps) {
    kiv::process p = child({"pause", "200", "args", "one"});
    kiv_process *record = p.native_handle();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(kiv_process_start(record, KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_TRUE(p.is_alive());
    EXPECT_EQ(p.read_all(), kivtest::hex("one") + "\n");
}

// What each destructor mode does to a child that still runs: wait for it,
// end it without waiting, or leave it running.
TEST(CppInterface, DestructorReleasesWithTheModeChosenAtConstruction) {
    struct Case {
        stop_mode mode;
        const char *pause;
        bool runsAfter;
        bool waits;
    };
    const Case cases[] = {{stop_mode::wait, "600", false, true},
                          {stop_mode::terminate, "8000", false, false},
                          {stop_mode::leave_running, "1500", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        long pid = 0;
        std::chrono::steady_clock::time_point released;
        {
            kiv::process p = child({"pid", "pause", c.pause}, c.mode);
            EXPECT_EQ(p.release_mode(), c.mode);
            ASSERT_TRUE(p.start(start_flags::pipe_from));
            pid = pidLine(p);
            released = std::chrono::steady_clock::now();
        }
        const double took = secondsSince(released);
        if (c.waits) {
            EXPECT_FALSE(kivtest::processRuns(pid));
            EXPECT_GE(took, 0.3);
        } else {
            EXPECT_LT(took, 1.0) << "the destructor waited for the child";
        }
        if (c.runsAfter) EXPECT_TRUE(kivtest::processRuns(pid));
        else EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }, 3000));
    }
}

TEST(CppInterface, MovesCarryTheRecordAndItsModeAndLeaveTheSourceEmpty) {
    kiv::process first = child({"pid", "pause", "8000"}, stop_mode::terminate);
    ASSERT_TRUE(first.start(start_flags::pipe_from));
    const long firstPid = pidLine(first);
    kiv_process *record = first.native_handle();

    kiv::process moved(std::move(first));
    EXPECT_EQ(moved.native_handle(), record);
    EXPECT_EQ(moved.release_mode(), stop_mode::terminate);
    expectEmpty(first);  // the state after a move is promised
    EXPECT_TRUE(moved.is_alive());

    // Assigning over a live object releases its record with its own mode
    // (here: terminate, so no wait) and takes the other's mode.
    kiv::process second = child({"echo"});
    ASSERT_TRUE(second.start(both));
    const auto before = std::chrono::steady_clock::now();
    moved = std::move(second);
    EXPECT_LT(secondsSince(before), 1.0) << "the assignment waited for the replaced child";
    EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(firstPid); }, 3000));
    EXPECT_EQ(moved.release_mode(), stop_mode::wait);
    expectEmpty(second);
    EXPECT_EQ(moved.send("still here\n"), 11u);
    moved.close_to();
    EXPECT_EQ(moved.read_all(), "still here\n");

    kiv::process &alias = moved;
    moved = std::move(alias);  // self-assignment keeps the record
    EXPECT_TRUE(moved);
}

// release(mode) ends the hold now, with the mode given, and leaves the
// object empty; release() uses the object's own mode.
TEST(CppInterface, ReleaseEndsTheHoldNow) {
    kiv::process terminated = child({"pid", "pause", "8000"});
    ASSERT_TRUE(terminated.start(start_flags::pipe_from));
    const long pid = pidLine(terminated);
    const auto before = std::chrono::steady_clock::now();
    terminated.release(stop_mode::terminate);
    EXPECT_LT(secondsSince(before), 1.0) << "released with wait, not terminate";
    expectEmpty(terminated);
    EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }, 3000));

    kiv::process waited = child({"pid", "pause", "300"}, stop_mode::wait);
    ASSERT_TRUE(waited.start(start_flags::pipe_from));
    const long waitedPid = pidLine(waited);
    waited.release();
    EXPECT_FALSE(kivtest::processRuns(waitedPid)) << "release() did not wait with the object's mode";
    expectEmpty(waited);
    waited.release(stop_mode::terminate);  // nothing to release
}

// Construction from any range of strings, and from a program alone.
TEST(CppInterface, ConstructionFromRangesAndAProgramAlone) {
    const std::string path = kivtest::childPath();
    const std::string expected = kivtest::hex("one") + "\n" + kivtest::hex("two words") + "\n";
    std::vector<std::string> strings{path, "args", "one", "two words"};
    std::vector<std::string_view> views(strings.begin(), strings.end());
    std::vector<const char *> cStrings;
    for (const std::string &s : strings) cStrings.push_back(s.c_str());
    std::array<std::string, 4> array{path, "args", "one", "two words"};
    struct Case {
        const char *name;
        kiv::process p;
    };
    Case cases[] = {
        {"vector<string>", kiv::process(strings)},
        {"vector<string_view>", kiv::process(views, stop_mode::terminate)},
        {"vector<const char *>", kiv::process(cStrings)},
        {"array<string>", kiv::process(array)},
#if defined(__cpp_lib_span)
        {"span<const string_view>", kiv::process(std::span<const std::string_view>(views))},
#endif
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.p);
        ASSERT_TRUE(c.p.start(start_flags::pipe_from | start_flags::exact_arguments));
        EXPECT_EQ(c.p.read_all(), expected);
    }
    EXPECT_EQ(cases[1].p.release_mode(), stop_mode::terminate);

    std::vector<const char *> withNull{path.c_str(), "args", nullptr};
    kiv::process refused(withNull);
    expectEmpty(refused);  // a null C string is not an argument
    kiv::process none(std::vector<std::string_view>{});
    expectEmpty(none);

    kiv::process alone{path, stop_mode::terminate};
    EXPECT_EQ(alone.release_mode(), stop_mode::terminate);
    kiv::process aloneView(std::string_view{path});
    EXPECT_EQ(aloneView.release_mode(), stop_mode::wait);
    for (kiv::process *p : {&alone, &aloneView}) {
        ASSERT_TRUE(*p);
        ASSERT_TRUE(p->start(start_flags::pipe_from));
        EXPECT_EQ(p->read_all(), "");
        EXPECT_EQ(p->wait(std::chrono::seconds(10)).code(), 0);
    }
    EXPECT_EQ(std::string(alone.native_handle()->argv[0]), path);
    EXPECT_EQ(alone.native_handle()->argc, 1);

    // A string is a range of characters, not of arguments.
    static_assert(!std::is_constructible_v<kiv::process, std::vector<int>>);
    static_assert(!std::is_convertible_v<std::vector<std::string>, kiv::process>);
    static_assert(!std::is_convertible_v<const char *, kiv::process>);
}

// A child that reads 10 bytes and ends: the count says how much went in,
// never all of a send that did not all go in.
TEST(CppInterface, SendCountsWhatWentIn) {
    kiv::process p = child({"take", "10"});
    ASSERT_TRUE(p.start(start_flags::pipe_to));
    const std::string big(4 << 20, 'x');
    const std::size_t sent = p.send(big);
    EXPECT_LT(sent, big.size());
    EXPECT_EQ(p.send(big), 0u);  // the child's end is closed: nothing goes in
    EXPECT_EQ(p.send(""), 0u);
    p.close_to();
    EXPECT_EQ(p.send("x"), 0u);
}

// The C operations count in int: a longer send goes in pieces, and every
// byte is counted (Linux, 64-bit: 2 GiB of a zero page costs no memory).
TEST(CppInterface, SendLongerThanAnIntGoesInPieces) {
#if defined(_WIN32) || SIZE_MAX <= 0xffffffffu
    GTEST_SKIP() << "needs more than 2 GiB of address space and a fast pipe";
#elif defined(KIV_UNDER_TSAN)
    GTEST_SKIP() << "one thread: nothing for TSan to find in 2 GiB, at twenty seconds";
#else
    const std::size_t size = (std::size_t{1} << 31) + 4096 + 3;
    void *zeros = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    kiv::process p = child({"count"});
    ASSERT_TRUE(p.start(both));
    EXPECT_EQ(p.send(std::string_view(static_cast<const char *>(zeros), size)), size);
    p.close_to();
    EXPECT_EQ(p.read_all(), std::to_string(size) + "\n");
    munmap(zeros, size);
#endif
}

TEST(CppInterface, ReadAllReturnsTheRestAcrossManyReceives) {
    kiv::process p = child({"write", kivtest::hex("first\n"), "produce", "300000", "lf"});
    ASSERT_TRUE(p.start(start_flags::pipe_from));
    char head[6];
    ASSERT_EQ(p.receive(head, sizeof head), 6);
    EXPECT_EQ(std::string(head, 6), "first\n");
    const std::string rest = p.read_all();
    EXPECT_EQ(rest.size(), 300000u);
    EXPECT_EQ(rest.find('\r'), std::string::npos);
    char none[1];
    EXPECT_EQ(p.receive(none, 0), 0);
}

// A watchdog thread terminates the child while a worker is inside
// read_all: the worker comes back, and the object is released by its owner
// afterwards.
TEST(CppInterface, WatchdogStopEndsAWorkersReadAll) {
    kiv::process p = child({"write", kivtest::hex("partial"), "pause", "8000"});
    ASSERT_TRUE(p.start(both));
    std::atomic<bool> reading{false};
    std::string head(7, '\0');
    std::string rest = "unset";
    std::thread worker([&] {
        if (p.receive(head.data(), head.size()) == 7) {
            reading = true;
            rest = p.read_all();
        }
    });
    const bool started = kivtest::eventually([&] { return reading.load(); });
    kivtest::sleepMs(100);  // the worker is now waiting inside read_all
    const auto stopped = std::chrono::steady_clock::now();
    p.stop(stop_mode::terminate);
    worker.join();
    ASSERT_TRUE(started);
    EXPECT_LT(secondsSince(stopped), 4.0) << "read_all outlived the watchdog's stop";
    EXPECT_EQ(head, "partial");
    EXPECT_EQ(rest, "");
    EXPECT_FALSE(p.is_alive());
}

// What wait answers: ended (with the exit code), time up, or no child.
TEST(CppInterface, WaitAndExitCode) {
    using std::chrono::milliseconds;
    using state = kiv::wait_result::state;
    kiv::process exits = child({"exit", "3"});
    EXPECT_EQ(exits.exit_code(), std::nullopt) << "never started";
    EXPECT_TRUE(exits.wait(milliseconds(0)).no_child()) << "never started";
    ASSERT_TRUE(exits.start(start_flags::none));
    const kiv::wait_result ended = exits.wait(std::chrono::seconds(10));
    EXPECT_TRUE(ended);
    EXPECT_EQ(ended.status(), state::ended);
    EXPECT_EQ(ended.code(), 3);
    EXPECT_EQ(exits.exit_code(), 3);
    EXPECT_FALSE(exits.is_alive());

    struct Case {
        const char *name;
        std::vector<std::string> commands;
        std::optional<milliseconds> limit;  // none: wait()
        int code;
    };
    const Case unlimited[] = {{"wait()", {"pause", "100", "exit", "7"}, std::nullopt, 7},
                              {"milliseconds::max()", {"exit", "5"}, milliseconds::max(), 5},
                              {"beyond an int", {"pause", "100", "exit", "4"}, std::chrono::hours(24 * 30), 4}};
    for (const Case &c : unlimited) {
        SCOPED_TRACE(c.name);
        kiv::process p = child(c.commands);
        ASSERT_TRUE(p.start(start_flags::none));
        EXPECT_EQ((c.limit ? p.wait(*c.limit) : p.wait()).code(), c.code);
    }

    kiv::process runs = child({"pause", "5000"});
    ASSERT_TRUE(runs.start(start_flags::none));
    const auto before = std::chrono::steady_clock::now();
    const kiv::wait_result negative = runs.wait(milliseconds(-1));
    EXPECT_TRUE(negative.time_up()) << "a negative limit waits for nothing";
    EXPECT_FALSE(negative);
    EXPECT_EQ(negative.code(), std::nullopt);
    EXPECT_LT(secondsSince(before), 3.0);
    EXPECT_EQ(runs.wait(milliseconds(50)).status(), state::time_up);
    EXPECT_EQ(runs.exit_code(), std::nullopt);
    EXPECT_EQ(runs.end_signal(), std::nullopt);
    EXPECT_GT(runs.pid(), 0);
    runs.stop(stop_mode::terminate);
    EXPECT_EQ(runs.pid(), 0);
    EXPECT_EQ(runs.exit_code(), 256);
#ifdef _WIN32
    EXPECT_EQ(runs.end_signal(), 0) << "no signals: the code tells";
#else
    EXPECT_EQ(runs.end_signal(), SIGKILL);
#endif
    EXPECT_EQ(exits.end_signal(), 0) << "it exited";
    EXPECT_EQ(runs.wait(milliseconds(0)).code(), 256);

    kiv::process left = child({"pause", "200"});
    ASSERT_TRUE(left.start(start_flags::none));
    left.stop(stop_mode::leave_running);
    EXPECT_EQ(left.wait().status(), state::no_child) << "no end that could come";
    kiv::process none;
    EXPECT_EQ(none.wait().status(), state::no_child);
    EXPECT_FALSE(none.wait());
    EXPECT_EQ(none.exit_code(), std::nullopt);
    EXPECT_EQ(none.end_signal(), std::nullopt);
    EXPECT_EQ(none.pid(), 0);
}

// The loop a host writes to do something while the child runs ends when
// the child does, also where its code cannot be read: a host that ignores
// SIGCHLD has the system reap the child first.
TEST(CppInterface, WaitLoopEndsWhereTheCodeCannotBeRead) {
#ifdef _WIN32
    GTEST_SKIP() << "SIGCHLD is a POSIX signal";
#else
    struct sigaction ignore, saved;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    kiv::process p = child({"pause", "300", "exit", "3"});
    const bool started = p.start(start_flags::none);
    int calls = 1;
    kiv::wait_result last(kiv::wait_result::state::no_child);
    while (started && !(last = p.wait(std::chrono::milliseconds(100))) && calls < 1000) ++calls;
    sigaction(SIGCHLD, &saved, nullptr);
    ASSERT_TRUE(started);
    EXPECT_TRUE(last.ended());
    EXPECT_EQ(last.code(), std::nullopt) << "the system reaped the child: no code";
    EXPECT_LT(calls, 100) << "the loop spun once the child had ended";
    EXPECT_EQ(p.exit_code(), std::nullopt);
#endif
}

// Limits in any duration, rounded up to whole milliseconds; never down to a
// look that does not wait.
TEST(CppInterface, TimedCallsTakeAnyDuration) {
    using namespace std::chrono;
    using kiv::detail::milliseconds_for;
    struct Case {
        const char *name;
        int ms;
        int expected;
    };
    const Case cases[] = {
        {"1500us", milliseconds_for(microseconds(1500)), 2},
        {"1.5s", milliseconds_for(duration<double>(1.5)), 1500},
        {"1ns", milliseconds_for(nanoseconds(1)), 1},
        {"a millionth of a second as a double", milliseconds_for(duration<double>(1e-6)), 1},
        {"2ms and 1ns", milliseconds_for(nanoseconds(2000001)), 3},
        {"999us", milliseconds_for(microseconds(999)), 1},
        {"1000us", milliseconds_for(microseconds(1000)), 1},
        {"2 minutes", milliseconds_for(minutes(2)), 120000},
        {"zero", milliseconds_for(seconds(0)), 0},
        {"negative", milliseconds_for(milliseconds(-5)), 0},
        {"negative, below a millisecond", milliseconds_for(microseconds(-1)), 0},
        {"NaN", milliseconds_for(duration<double>(std::nan(""))), 0},
        {"the most an int counts", milliseconds_for(milliseconds(INT_MAX)), INT_MAX},
        {"beyond an int", milliseconds_for(milliseconds(INT_MAX) + microseconds(1)), -1},
        {"hours::max()", milliseconds_for(hours::max()), -1},
        {"nanoseconds::max()", milliseconds_for(nanoseconds::max()), -1},
        {"infinity", milliseconds_for(duration<double>(HUGE_VAL)), -1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.ms, c.expected) << c.name;

    kiv::process runs = child({"pause", "5000"});
    ASSERT_TRUE(runs.start(start_flags::none));
    auto before = steady_clock::now();
    EXPECT_TRUE(runs.wait(duration<double, std::milli>(30.5)).time_up());
    EXPECT_GE(secondsSince(before), 0.025) << "a limit in a double waited less";
    before = steady_clock::now();
    EXPECT_TRUE(runs.wait_until(steady_clock::now() + milliseconds(200)).time_up());
    EXPECT_GE(secondsSince(before), 0.15) << "wait_until came back before its deadline";
    before = steady_clock::now();
    EXPECT_TRUE(runs.wait_until(steady_clock::now() - hours(1)).time_up()) << "a deadline past only looks";
    EXPECT_TRUE(runs.wait_until(steady_clock::time_point::min()).time_up());
    EXPECT_LT(secondsSince(before), 3.0);
    runs.stop(stop_mode::terminate);

    kiv::process ends = child({"pause", "100", "exit", "6"});
    ASSERT_TRUE(ends.start(start_flags::none));
    EXPECT_EQ(ends.wait_until(system_clock::now() + seconds(20)).code(), 6) << "any clock";
    // A point whose duration would overflow the clock's own: no limit.
    kiv::process late = child({"pause", "100", "exit", "4"});
    ASSERT_TRUE(late.start(start_flags::none));
    EXPECT_EQ(late.wait_until(time_point<steady_clock, hours>::max()).code(), 4);
    kiv::process never = child({"exit", "0"});
    EXPECT_TRUE(never.wait_until(steady_clock::time_point::max()).no_child());
}

// A watchdog waits with a limit while the worker reads; once the child has
// ended the worker still gets what it wrote last.
TEST(CppInterface, WaitBesideAReadingWorker) {
    kiv::process p = child({"pause", "300", "write", kivtest::hex("last words\n"), "exit", "9"});
    ASSERT_TRUE(p.start(start_flags::pipe_from));
    std::string got;
    std::thread worker([&] { got = p.read_all(); });
    const kiv::wait_result ended = p.wait(std::chrono::seconds(10));
    worker.join();
    EXPECT_EQ(ended.code(), 9);
    EXPECT_EQ(got, "last words\n");
}

// The watchdog that saw the end with wait and then stops: the worker in
// read_all comes back at once although a background process of the child
// still holds the pipe, and every direction is closed (Windows cannot wake
// the receive: the worker comes back when the background process ends, and
// finds the direction closed all the same).
TEST(CppInterface, StopAfterTheEndStillClosesBothDirections) {
#ifdef _WIN32
    const char *holds = "1500";
#else
    const char *holds = "5000";
#endif
    for (const stop_mode mode : {stop_mode::terminate, stop_mode::wait, stop_mode::leave_running}) {
        SCOPED_TRACE(static_cast<int>(mode));
        kiv::process p = child({"write", kivtest::hex("started\n"), "linger", holds, "exit", "9"});
        ASSERT_TRUE(p.start(both | start_flags::pipe_error));
        std::atomic<bool> reading{false};
        std::string line, rest = "unset";
        std::thread worker([&] {
            char c = 0;
            while (p.receive(&c, 1) == 1 && (line += c, c != '\n')) {
            }
            reading = true;
            rest = p.read_all();
        });
        const bool started = kivtest::eventually([&] { return reading.load(); });
        const kiv::wait_result ended = p.wait(std::chrono::seconds(10));
        kivtest::sleepMs(50);  // the worker is now waiting inside read_all
        const auto stopped = std::chrono::steady_clock::now();
        p.stop(mode);
        worker.join();
        const double took = secondsSince(stopped);
        ASSERT_TRUE(started);
        EXPECT_EQ(line, "started\n");
        EXPECT_EQ(ended.code(), 9);
        EXPECT_EQ(rest, "");
#ifndef _WIN32
        EXPECT_LT(took, 2.5) << "read_all waited for the background process";
#else
        (void)took;
#endif
        char byte = 0;
        EXPECT_EQ(p.receive(&byte, 1), -1) << "From is still open";
        EXPECT_EQ(p.send("x"), 0u) << "To is still open";
        EXPECT_EQ(p.receive_error(&byte, 1), -1) << "Error is still open";
    }
}

TEST(CppInterface, ErrorIntoFrom) {
    kiv::process p = child({"write", kivtest::hex("out\n"), "err", kivtest::hex("err\r\n")});
    ASSERT_TRUE(p.start(start_flags::pipe_from | start_flags::error_to_from));
    EXPECT_EQ(p.read_all(), "out\nerr\n");
}

// Standard error on its own pipe: text mode as on From, the getters, the
// close; asked for together with error_to_from, the start fails.
TEST(CppInterface, ErrorApart) {
    kiv::process p = child({"write", kivtest::hex("out\n"), "err", kivtest::hex("err\r\n"), "pause", "100"});
    EXPECT_FALSE(p.start(start_flags::pipe_from | start_flags::error_to_from | start_flags::pipe_error));
    ASSERT_TRUE(p.start(start_flags::pipe_from | start_flags::pipe_error));
    EXPECT_GT(p.error_fd(), 2);
    std::FILE *errors = p.error_file();
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(p.error_file(), errors);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, errors), nullptr);
    EXPECT_STREQ(line, "err\n");
    EXPECT_EQ(p.read_all(), "out\n");
    p.close_error();
    EXPECT_EQ(p.error_fd(), 0);
    EXPECT_EQ(p.error_file(), nullptr);
    char byte;
    EXPECT_EQ(p.receive_error(&byte, 1), -1);
    p.stop();
    ASSERT_TRUE(p.start(start_flags::pipe_error | start_flags::binary));
    std::string all;
    for (std::ptrdiff_t n; (n = p.receive_error(line, sizeof line)) > 0;) all.append(line, static_cast<std::size_t>(n));
    EXPECT_EQ(all, "err\r\n");
}

// Each direction through the members that take one: they give what the
// short form named for it gives, read_all reads Error as it reads From, and
// a close closes that direction alone. receive on To, and a value that names
// no direction, answer as a direction that was never made.
TEST(CppInterface, DirectionTakingMembersActOnThatDirection) {
    using kiv::direction;
    struct Case {
        direction d;
        int (kiv::process::*shortFd)();
        std::FILE *(kiv::process::*shortFile)();
        const char *received;  // what read_all(d) gives
    };
    const Case cases[] = {
        {direction::to, &kiv::process::to_fd, &kiv::process::to_file, ""},
        {direction::from, &kiv::process::from_fd, &kiv::process::from_file, "out\n"},
        {direction::error, &kiv::process::error_fd, &kiv::process::error_file, "err\n"},
    };
    static_assert(std::size(kiv::directions) == std::size(cases), "a case for every direction");
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.d));
        kiv::process p = child({"write", kivtest::hex("out\r\n"), "err", kivtest::hex("err\r\n"), "pause", "100"});
        ASSERT_TRUE(p.start(start_flags::pipe_to | start_flags::pipe_from | start_flags::pipe_error));
        EXPECT_GT(p.fd(c.d), 2);
        EXPECT_EQ(p.fd(c.d), (p.*c.shortFd)());
        std::FILE *stream = p.file(c.d);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ((p.*c.shortFile)(), stream);
        EXPECT_EQ(p.read_all(c.d), c.received);
        const direction unknown = static_cast<direction>(0x4000);
        char byte;
        EXPECT_EQ(p.receive(unknown, &byte, 1), -1);
        EXPECT_EQ(p.fd(unknown), 0);
        EXPECT_EQ(p.file(unknown), nullptr);
        p.close(unknown);
        p.close(c.d);
        EXPECT_EQ(p.fd(c.d), 0);
        EXPECT_EQ(p.file(c.d), nullptr);
        EXPECT_EQ(p.receive(c.d, &byte, 1), -1);
        for (const direction other : kiv::directions) {
            if (other != c.d) {
                EXPECT_GT(p.fd(other), 2) << static_cast<int>(other) << " was closed too";
            }
        }
        p.stop();
        for (const direction d : kiv::directions) EXPECT_EQ(p.receive(d, &byte, 1), -1) << "stop left it open";
    }
}

using kivtest::setHostVariable;

std::vector<std::string> report(kiv::process &p) {
    std::vector<std::string> entries;
    if (!p.start(start_flags::pipe_from)) return {"start failed"};
    for (const std::string &line : kivtest::lines(p.read_all())) entries.push_back(kivtest::unhex(line));
    p.stop();
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(CppInterface, DirectoryAndEnvironment) {
    namespace fs = std::filesystem;
    const fs::path scratch = fs::temp_directory_path() / "kiv_process c++ directory";
    fs::create_directories(scratch);
    kiv::process cwd = child({"cwd"});
    ASSERT_TRUE(cwd.set_directory(scratch.string()));
    std::vector<std::string> seen = report(cwd);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(fs::equivalent(seen[0], scratch)) << seen[0];
    // A NUL byte would name another directory: refused, the earlier one stays.
    EXPECT_FALSE(cwd.set_directory(std::string_view("/\0tmp", 5)));
    seen = report(cwd);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(fs::equivalent(seen[0], scratch)) << seen[0];
    ASSERT_TRUE(cwd.inherit_directory());
    seen = report(cwd);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(fs::equivalent(seen[0], fs::current_path())) << seen[0];
    fs::remove_all(scratch);

    // Wine adds variables of its own to every child's environment: only
    // the test's own are compared.
    kiv::process env = child({"environ"});
    const auto ours = [&env] {
        std::vector<std::string> seenHere = report(env);
        seenHere.erase(std::remove_if(seenHere.begin(), seenHere.end(),
                                      [](const std::string &v) { return v.rfind("KIV_", 0) != 0; }),
                       seenHere.end());
        return seenHere;
    };
    ASSERT_TRUE(env.set_environment({"KIV_B=two words", "KIV_A=1"}));
    EXPECT_EQ(ours(), (std::vector<std::string>{"KIV_A=1", "KIV_B=two words"}));
    EXPECT_FALSE(env.set_environment({"KIV_C=1", "KIV_NO_EQUALS"}));
    EXPECT_FALSE(env.set_environment({std::string("KIV_C=1\0KIV_D=2", 15)}));
    EXPECT_EQ(ours(), (std::vector<std::string>{"KIV_A=1", "KIV_B=two words"})) << "the earlier one stays";
    ASSERT_TRUE(env.set_environment({}));
    const std::size_t emptied = report(env).size();
    ASSERT_TRUE(env.inherit_environment());
    EXPECT_GT(report(env).size(), emptied) << "the host's variables are back";

    // The host's environment plus or minus some variables, from any range
    // (named apart from the build's own KIV_ settings in the host's).
    const auto changed = [&env] {
        std::vector<std::string> seenHere = report(env);
        seenHere.erase(std::remove_if(seenHere.begin(), seenHere.end(),
                                      [](const std::string &v) { return v.rfind("KIVCHG_", 0) != 0; }),
                       seenHere.end());
        return seenHere;
    };
    setHostVariable("KIVCHG_HOST", "1");
    setHostVariable("KIVCHG_GONE", "2");
    ASSERT_TRUE(env.change_environment({"KIVCHG_GONE", "KIVCHG_ADDED=yes"}));
    EXPECT_EQ(changed(), (std::vector<std::string>{"KIVCHG_ADDED=yes", "KIVCHG_HOST=1"}));
    const std::vector<std::string_view> viewChanges{"KIVCHG_HOST=changed"};
    ASSERT_TRUE(env.change_environment(viewChanges));
    EXPECT_EQ(changed(), (std::vector<std::string>{"KIVCHG_GONE=2", "KIVCHG_HOST=changed"})) << "the changes were replaced";
    EXPECT_FALSE(env.change_environment({"=value"}));
    EXPECT_FALSE(env.change_environment({std::string_view("KIVCHG_A\0B", 10)}));
    EXPECT_FALSE(env.change_environment(std::vector<const char *>{"KIVCHG_A=1", nullptr}));
    EXPECT_EQ(changed(), (std::vector<std::string>{"KIVCHG_GONE=2", "KIVCHG_HOST=changed"})) << "the earlier ones stay";
    ASSERT_TRUE(env.set_environment(std::vector<const char *>{"KIVCHG_OWN=1", "KIVCHG_HOST=own"}));
    EXPECT_EQ(changed(), (std::vector<std::string>{"KIVCHG_HOST=changed", "KIVCHG_OWN=1"})) << "applied to its own";
    ASSERT_TRUE(env.change_environment({}));
    EXPECT_EQ(changed(), (std::vector<std::string>{"KIVCHG_HOST=own", "KIVCHG_OWN=1"}));
    setHostVariable("KIVCHG_HOST", nullptr);
    setHostVariable("KIVCHG_GONE", nullptr);

    kiv::process none;
    EXPECT_FALSE(none.set_directory("."));
    EXPECT_FALSE(none.inherit_directory());
    EXPECT_FALSE(none.set_environment({"KIV_A=1"}));
    EXPECT_FALSE(none.inherit_environment());
    EXPECT_FALSE(none.change_environment({"KIV_A=1"}));
}

// The flags of their own: each reaches the child as the C flag does.
TEST(CppInterface, BinaryAndExactArguments) {
    struct Case {
        const char *name;
        std::vector<std::string> commands;
        start_flags flags;
        std::string input;
        std::string output;
    };
    const std::string bytes("a\r\nb\x1a\rc\n", 8);
    const Case cases[] = {
        {"text", {"hex"}, both, "a\nb", kivtest::hex("a\r\nb") + "\n"},
        {"binary send", {"hex"}, both | start_flags::binary, "a\nb", kivtest::hex("a\nb") + "\n"},
        {"binary receive", {"write", kivtest::hex(bytes)}, both | start_flags::binary, "", bytes},
        {"split arguments", {"args", "two words", "x"}, both, "",
         kivtest::hex("two") + "\n" + kivtest::hex("words") + "\n" + kivtest::hex("x") + "\n"},
        {"exact arguments", {"args", "two words", ""}, both | start_flags::exact_arguments, "",
         kivtest::hex("two words") + "\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv::process p = child(c.commands);
        ASSERT_TRUE(p.start(c.flags));
        EXPECT_EQ(p.send(c.input), c.input.size());
        p.close_to();
        EXPECT_EQ(p.read_all(), c.output);
    }
}

// A host that owns the child through the object and chose terminate: the
// object going away ends the child's whole group, a background process
// that the child left holding its pipes included.
TEST(CppInterface, DestructorEndsTheOwnGroup) {
    long background = 0;
    {
        kiv::process p = child({"linger-pid", "15000"}, stop_mode::terminate);
        ASSERT_TRUE(p.start(start_flags::pipe_from | start_flags::own_group));
        background = pidLine(p);
        ASSERT_TRUE(kivtest::processRuns(background));
    }
    EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(background); }))
        << "the background process of the group still runs";
}

}  // namespace
