// Odd and huge input, and many threads at once: never a crash, never a
// leak, never a byte wrong.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

using kivtest::childRecord;

namespace {

std::vector<std::string> argsSeen(kiv_process *p) {
    std::vector<std::string> seen;
    for (const std::string &line : kivtest::lines(kivtest::receiveAll(p))) seen.push_back(kivtest::unhex(line));
    return seen;
}

TEST(Hardening, TenThousandArguments) {
    const kivtest::HostState before;
    // One letter each, so that the line (20 KB) fits Windows' 32 KiB too.
    std::vector<std::string> args{"args"};
    for (int i = 0; i < 10000; ++i) args.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    kiv_process *p = childRecord(args);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    const std::vector<std::string> seen = argsSeen(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_TRUE(seen == std::vector<std::string>(args.begin() + 1, args.end())) << seen.size() << " arguments";
    kivtest::expectNothingLeft(before);
}

TEST(Hardening, TooLongForTheSystemFailsCleanly) {
    const kivtest::HostState before;
    // One argument of 1 MiB: beyond what one argument may hold on Linux and
    // what a command line may hold on Windows (32,767 characters).
    const std::string mebibyte(1 << 20, 'x');
    kiv_process *one = childRecord({"args", mebibyte});
    const int started = kiv_process_start(one, KIV_PROCESS_PIPE_FROM);
    if (kivtest::underWine()) {
        // Wine creates the process anyway and hands the child a line cut to
        // its length modulo 64 Ki; only "no crash, no leak" holds there.
        if (started == 1) kivtest::receiveAll(one);
    } else {
        EXPECT_EQ(started, 0);
        EXPECT_EQ(one->alive, 0);
    }
    kiv_process_release(one, KIV_PROCESS_STOP_WAIT);
    // A line beyond every system's limit (8 MB).
    std::vector<std::string> many{"args"};
    for (int i = 0; i < 40000; ++i) many.push_back(std::string(200, 'y'));
    kiv_process *p = childRecord(many);
    EXPECT_EQ(kiv_process_start(p, 3), 0);
    EXPECT_EQ(p->alive, 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    kivtest::expectNothingLeft(before);
}

TEST(Hardening, ProgramWithASpaceIsSplit) {
    // The program string is the first word of an unquoted line: what follows
    // its space reaches the program as arguments.
    const std::string program = std::string(kivtest::childPath()) + " args first";
    kiv_process *p = kiv_process_create(program.c_str(), "second", nullptr);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(argsSeen(p), (std::vector<std::string>{"first", "second"}));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Hardening, EmptyStrings) {
    const kivtest::HostState before;
    kiv_process *nothing = kiv_process_create("", "", nullptr);  // the line is blanks: no program
    EXPECT_EQ(kiv_process_start(nothing, 3), 0);
    kiv_process_release(nothing, KIV_PROCESS_STOP_WAIT);
    kiv_process *p = childRecord({"", "args", "", "kept", ""});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(argsSeen(p), (std::vector<std::string>{"kept"}));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    kivtest::expectNothingLeft(before);
}

TEST(Hardening, EveryByteInAnArgument) {
    // All bytes but the four that the command line's rules give a meaning to.
    std::string all;
    for (int b = 1; b < 256; ++b)
        if (b != ' ' && b != '\t' && b != '"' && b != '\\') all += static_cast<char>(b);
    kiv_process *p = childRecord({"args", all, all.substr(100)});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    const std::vector<std::string> seen = argsSeen(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(kivtest::hex(seen[0]), kivtest::hex(all));
    EXPECT_EQ(kivtest::hex(seen[1]), kivtest::hex(all.substr(100)));
}

// Four threads, each with records of its own; starts are serialised as the
// library asks of its hosts (a start points the process's standard handles
// at the child's pipes for its moment).
TEST(Hardening, FourThreadsOfCyclesWithDataBothWays) {
    constexpr int kThreads = 4;
    constexpr int kCycles = 250;
    std::mutex startLock;
    std::vector<int> failures(kThreads, 0);
    // The first failure of each thread, said in full: which step, and what came back.
    std::vector<std::string> firstFailure(kThreads);
#ifdef _WIN32
    const std::string fdsLine = "fds\n";
#else
    const std::string fdsLine = "fds 0 1 2\n";
#endif
    auto worker = [&](int id) {
        for (int i = 0; i < kCycles; ++i) {
            const std::string data = "thread " + std::to_string(id) + " cycle " + std::to_string(i) + "\n" +
                                     std::string(static_cast<size_t>(i * 37 % 5000), 'z') + "\n";
            kiv_process *p = childRecord({"fds", "echo"});
            int started;
            {
                std::lock_guard<std::mutex> guard(startLock);
                started = kivtest::startChild(p, 3);
            }
            // The child lists its descriptors (on Linux): its own three, and
            // none of a sibling's pipes, whichever thread started that one.
            const bool sent = started == 1 && kivtest::sendAll(p, data);
            kiv_process_closeTo(p);
            const std::string back = kivtest::receiveAll(p);
            kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
            if (sent && back == fdsLine + data) continue;
            if (failures[static_cast<size_t>(id)]++ == 0)
                firstFailure[static_cast<size_t>(id)] =
                    "cycle " + std::to_string(i) + ": started " + std::to_string(started) + ", sent " +
                    std::to_string(sent) + ", received " + std::to_string(back.size()) + " bytes of " +
                    std::to_string(fdsLine.size() + data.size()) + ", first 200 in hex: " +
                    kivtest::hex(back.substr(0, 200));
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
    for (std::thread &t : threads) t.join();
    std::string firstFailures;
    for (int id = 0; id < kThreads; ++id)
        if (!firstFailure[static_cast<size_t>(id)].empty())
            firstFailures += "\nthread " + std::to_string(id) + ", " + firstFailure[static_cast<size_t>(id)];
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0)) << firstFailures;
}

}  // namespace
