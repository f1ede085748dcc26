// Asking a child to end: what a child that handles the request, one that
// ignores it and one that does neither report, on each platform; the group;
// and an interrupt racing a watchdog's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#endif

#include "kiv_process.h"
#include "test_support.h"

namespace {

// What a child that does not handle the request reports: on Linux the
// signal's 128 + 15, on Windows the console's STATUS_CONTROL_C_EXIT.
#ifdef _WIN32
constexpr int kEndedByRequest = static_cast<int>(0xC000013Au);
#else
constexpr int kEndedByRequest = 128 + SIGTERM;
#endif

// The flags under which the platform can ask the child.
std::vector<int> askableFlags() {
#ifdef _WIN32
    return {KIV_PROCESS_PIPE_FROM | KIV_PROCESS_OWN_GROUP};
#else
    return {KIV_PROCESS_PIPE_FROM, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_OWN_GROUP};
#endif
}

// Wine (8, 32-bit and 64-bit alike) has no Ctrl-Break for a console
// process group: GenerateConsoleCtrlEvent fails (ERROR_INVALID_ACCESS
// without a console, ERROR_INVALID_HANDLE on a terminal's), so nothing can
// be asked there.
bool platformAsks() { return !kivtest::underWine(); }

int exitCodeOf(kiv_process *p) {
    int code = -12345;
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
    return code;
}

TEST(Interrupt, NothingToAsk) {
    EXPECT_EQ(kiv_process_interrupt(nullptr), 0);
    kiv_process *p = kivtest::childRecord({"exit", "5"});
    EXPECT_EQ(kiv_process_interrupt(p), 0);  // never started
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_OWN_GROUP), 1);
    ASSERT_EQ(kiv_process_wait(p, 10000), 1);
    EXPECT_EQ(kiv_process_interrupt(p), 0);  // ended, and seen to
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(exitCodeOf(p), 5);

    // Ended, not yet seen: the interrupt sees the end, as isAlive would.
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_OWN_GROUP | KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(kivtest::receiveAll(p), "");
    for (int i = 0; i < 1000 && kiv_process_interrupt(p) == 1; ++i) kivtest::sleepMs(5);
    EXPECT_EQ(kiv_process_interrupt(p), 0);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(exitCodeOf(p), 5);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

struct Answer {
    const char *what;
    std::vector<std::string> commands;
    bool ends;         // the request ends the child
    int expectedCode;  // then with this code
};

TEST(Interrupt, ThenWaitForTheEnd) {
    const std::vector<Answer> answers{
        {"handles it", {"on-interrupt", "7", "pause", "30000"}, true, 7},
        {"does neither", {"write", kivtest::hex("ready\n"), "pause", "30000"}, true, kEndedByRequest},
        {"ignores it", {"ignore-interrupt", "pause", "30000"}, false, 256},
    };
    for (const int flags : askableFlags()) {
        for (const Answer &a : answers) {
            SCOPED_TRACE(std::string(a.what) + ", flags " + std::to_string(flags));
            kiv_process *p = kivtest::childRecord(a.commands);
            ASSERT_EQ(kivtest::startChild(p, flags), 1);
            ASSERT_EQ(kivtest::receiveLine(p), "ready\n");  // the child's answer is in place
            if (!platformAsks()) {
                EXPECT_EQ(kiv_process_interrupt(p), 0);
                EXPECT_EQ(kiv_process_wait(p, 200), 0);  // untouched
                kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
                continue;
            }
            EXPECT_EQ(kiv_process_interrupt(p), 1);
            EXPECT_EQ(kiv_process_isAlive(p) == 1 || a.ends, true);  // no waiting: alive or ended by now
            if (a.ends) {
                EXPECT_EQ(kiv_process_wait(p, 10000), 1);
            } else {
                EXPECT_EQ(kiv_process_wait(p, 300), 0);
                EXPECT_EQ(kiv_process_isAlive(p), 1);
                EXPECT_EQ(kiv_process_interrupt(p), 1);  // asking again changes nothing
                kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
            }
            EXPECT_EQ(exitCodeOf(p), a.expectedCode);
            kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
        }
    }
}

#ifdef _WIN32
// Without a console process group of its own the child shares the host's:
// the request would reach the host too, so nothing is sent.
TEST(Interrupt, WithoutItsOwnGroupTheChildCannotBeAsked) {
    kiv_process *p = kivtest::childRecord({"on-interrupt", "7", "pause", "30000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_EQ(kivtest::receiveLine(p), "ready\n");
    EXPECT_EQ(kiv_process_interrupt(p), 0);
    EXPECT_EQ(kiv_process_wait(p, 200), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}
#else
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// With its own group every process of the group is asked; without, the
// child alone.
TEST(Interrupt, GroupIsAskedWhole) {
    for (const int flags : askableFlags()) {
        const bool group = (flags & KIV_PROCESS_OWN_GROUP) != 0;
        SCOPED_TRACE(group ? "own group" : "the host's group");
        kiv_process *p = kivtest::childRecord({"linger-pid", "20000", "on-interrupt", "3", "pause", "30000"});
        ASSERT_EQ(kivtest::startChild(p, flags), 1);
        const pid_t background = static_cast<pid_t>(std::atol(kivtest::receiveLine(p).c_str()));
        ASSERT_GT(background, 0);
        ASSERT_EQ(kivtest::receiveLine(p), "ready\n");
        EXPECT_EQ(kiv_process_interrupt(p), 1);
        EXPECT_EQ(kiv_process_wait(p, 10000), 1);
        EXPECT_EQ(exitCodeOf(p), 3);
        if (group) {
            EXPECT_TRUE(kivtest::eventually([&] { return processGone(background); }));
        } else {
            kivtest::sleepMs(50);
            EXPECT_FALSE(processGone(background));
            kill(background, SIGKILL);
        }
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
}
#endif

// A worker asks while a watchdog stops: each ask is sent to the child
// before the stop let go of it, or answers 0; never a crash, never another
// process.
TEST(Interrupt, RacesAStop) {
    const int flags = askableFlags().back();
    for (int round = 0; round < 100; ++round) {
        kiv_process *p = kivtest::childRecord({"ignore-interrupt", "pause", "30000"});
        ASSERT_EQ(kivtest::startChild(p, flags), 1);
        ASSERT_EQ(kivtest::receiveLine(p), "ready\n");
        std::atomic<bool> stopped{false};
        std::thread worker([&] {
            int last = 1;
            while (!stopped.load()) {
                const int answer = kiv_process_interrupt(p);
                if (!platformAsks()) last = 0;
                EXPECT_TRUE(answer == 0 || answer == 1);
                EXPECT_FALSE(last == 0 && answer == 1) << "asked after the stop";
                last = answer;
            }
            EXPECT_EQ(kiv_process_interrupt(p), 0);
        });
        kivtest::sleepMs(round % 3);  // the stop early, or among many asks
        kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
        stopped.store(true);
        worker.join();
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
}

}  // namespace
