// The C++ interface: ownership (destructor, moves), the failures a host meets,
// sends that do not all go in, and a watchdog stopping a reading worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifndef _WIN32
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
    EXPECT_FALSE(p.is_alive());
    EXPECT_EQ(p.id(), 0);
    p.close_to();
    p.close_from();
    p.close_error();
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
    EXPECT_FALSE(missing.start(both));
    EXPECT_FALSE(missing.is_alive());
    EXPECT_EQ(missing.to_fd(), 0);
    EXPECT_EQ(missing.send("x"), 0u);

    kiv::process twice = child({"pause", "200"});
    ASSERT_TRUE(twice.start(start_flags::none));
    EXPECT_FALSE(twice.start(both));  // already alive
    twice.stop();
    EXPECT_TRUE(twice.start(start_flags::pipe_from));  // a stopped record starts again
    EXPECT_EQ(twice.read_all(), "");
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

// The exit code as an optional: empty while there is none to give.
TEST(CppInterface, WaitAndExitCode) {
    using std::chrono::milliseconds;
    kiv::process exits = child({"exit", "3"});
    EXPECT_EQ(exits.exit_code(), std::nullopt) << "never started";
    EXPECT_EQ(exits.wait(milliseconds(0)), std::nullopt) << "never started";
    ASSERT_TRUE(exits.start(start_flags::none));
    EXPECT_EQ(exits.wait(std::chrono::seconds(10)), 3);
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
        EXPECT_EQ(c.limit ? p.wait(*c.limit) : p.wait(), c.code);
    }

    kiv::process runs = child({"pause", "5000"});
    ASSERT_TRUE(runs.start(start_flags::none));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(runs.wait(milliseconds(-1)), std::nullopt) << "a negative limit waits for nothing";
    EXPECT_LT(secondsSince(before), 3.0);
    EXPECT_EQ(runs.wait(milliseconds(50)), std::nullopt);
    EXPECT_EQ(runs.exit_code(), std::nullopt);
    runs.stop(stop_mode::terminate);
    EXPECT_EQ(runs.exit_code(), 256);
    EXPECT_EQ(runs.wait(milliseconds(0)), 256);

    kiv::process left = child({"pause", "200"});
    ASSERT_TRUE(left.start(start_flags::none));
    left.stop(stop_mode::leave_running);
    EXPECT_EQ(left.wait(), std::nullopt) << "no end that could come";
    kiv::process none;
    EXPECT_EQ(none.wait(), std::nullopt);
    EXPECT_EQ(none.exit_code(), std::nullopt);
}

// A watchdog waits with a limit while the worker reads; once the child has
// ended the worker still gets what it wrote last.
TEST(CppInterface, WaitBesideAReadingWorker) {
    kiv::process p = child({"pause", "300", "write", kivtest::hex("last words\n"), "exit", "9"});
    ASSERT_TRUE(p.start(start_flags::pipe_from));
    std::string got;
    std::thread worker([&] { got = p.read_all(); });
    const std::optional<int> code = p.wait(std::chrono::seconds(10));
    worker.join();
    EXPECT_EQ(code, 9);
    EXPECT_EQ(got, "last words\n");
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

    kiv::process none;
    EXPECT_FALSE(none.set_directory("."));
    EXPECT_FALSE(none.inherit_directory());
    EXPECT_FALSE(none.set_environment({"KIV_A=1"}));
    EXPECT_FALSE(none.inherit_environment());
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
