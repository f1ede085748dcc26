// Liveness, stopping and release: what each stop mode does to a child in
// each state, and what the record answers afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

#include "kiv_process.h"
#include "os/os.h"
#include "test_support.h"

using kivtest::childRecord;

namespace {

enum class ChildState { Running, Ended, EndSeen };

struct StopCase {
    int mode;
    ChildState state;
    bool runsAfter;        // the child still runs right after stop
    bool closesDirections; // stop closed both directions
    bool waits;            // stop waited for the child's end
};

std::string name(const StopCase &c);
std::ostream &operator<<(std::ostream &os, const StopCase &c) { return os << name(c); }

std::string name(const StopCase &c) {
    const char *state = c.state == ChildState::Running ? "Running" : c.state == ChildState::Ended ? "Ended" : "EndSeen";
    return "Mode" + std::to_string(c.mode) + state;
}

class LifetimeStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(LifetimeStop, ActsByModeAndState) {
    const StopCase c = GetParam();
    // A running child reads its input to the end, then lingers 500 ms.
    kiv_process *p = c.state == ChildState::Running ? childRecord({"pid", "drain", "pause", "500"})
                                                    : childRecord({"pid", "exit", "0"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    const long pid = std::stol(kivtest::receiveLine(p));
    if (c.state != ChildState::Running) {
        ASSERT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }));
    }
    if (c.state == ChildState::EndSeen) {
        ASSERT_EQ(kiv_process_isAlive(p), 0);
    }

    const auto before = std::chrono::steady_clock::now();
    kiv_process_stop(p, c.mode);
    const auto took = std::chrono::steady_clock::now() - before;

    EXPECT_EQ(p->alive, 0);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    // A terminating stop does not wait for the killed child to be gone: it
    // ends within moments, not necessarily before stop returns.
    if (c.runsAfter) {
        EXPECT_TRUE(kivtest::processRuns(pid));
    } else {
        EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }));
    }
    EXPECT_EQ(p->toFd == 0 && p->fromFd == 0 && p->toFile == nullptr && p->fromFile == nullptr, c.closesDirections);
    if (c.waits) {
        EXPECT_GE(took, std::chrono::milliseconds(400));
    } else {
        EXPECT_LT(took, std::chrono::milliseconds(400));
    }

    const kiv_process after = *p;
    kiv_process_stop(p, c.mode);  // a second stop does nothing
    EXPECT_TRUE(kivtest::sameFields(after, *p));

    kiv_process_closeTo(p);  // what stop left open is the host's to close
    kiv_process_closeFrom(p);
    kiv_process_release(p, c.mode);
    if (c.runsAfter) {
        EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lifetime, LifetimeStop,
    ::testing::Values(
        StopCase{0, ChildState::Running, false, true, true},
        StopCase{1, ChildState::Running, false, true, false},
        StopCase{2, ChildState::Running, true, true, false},
        StopCase{-7, ChildState::Running, true, true, false},
        StopCase{0, ChildState::Ended, false, true, false},
        StopCase{1, ChildState::Ended, false, true, false},
        StopCase{2, ChildState::Ended, false, true, false},
        StopCase{-7, ChildState::Ended, false, true, false},
        StopCase{0, ChildState::EndSeen, false, false, false},
        StopCase{1, ChildState::EndSeen, false, false, false},
        StopCase{2, ChildState::EndSeen, false, false, false},
        StopCase{-7, ChildState::EndSeen, false, false, false}),
    [](const ::testing::TestParamInfo<StopCase> &param) {
        std::string n = name(param.param);
        for (char &ch : n)
            if (ch == '-') ch = 'M';
        return n;
    });

TEST(Lifetime, StopWaitClosesInputBeforeWaiting) {
    kiv_process *p = childRecord({"count"});  // ends only at the end of its input
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    ASSERT_EQ(kiv_process_send(p, "abc", 3), 3);
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(p->alive, 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Lifetime, IsAliveAndGetIdFollowTheChild) {
    EXPECT_EQ(kiv_process_isAlive(nullptr), 0);
    EXPECT_EQ(kiv_process_getId(nullptr), 0);
    kiv_process *p = childRecord({"drain"});
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(kiv_process_getId(p), 0);
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    const intptr_t id = kiv_process_getId(p);
    EXPECT_NE(id, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kiv_process_isAlive(p), 1);
        EXPECT_EQ(kiv_process_getId(p), id);
    }
    kiv_process_closeTo(p);  // the child ends
    EXPECT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
    EXPECT_EQ(kiv_process_isAlive(p), 0) << "stays 0 once it was 0";
    EXPECT_EQ(kiv_process_getId(p), 0);
    EXPECT_EQ(kivtest::zombieChildren(), 0) << "the end that was seen was reaped";
    kiv_process_closeFrom(p);
    // A record that is not alive starts again.
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_EQ(kiv_process_isAlive(p), 1);
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(kiv_process_getId(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Lifetime, ReleaseInEveryState) {
    kiv_process_release(nullptr, KIV_PROCESS_STOP_WAIT);
    kiv_process_release(kiv_process_create("never-started", nullptr), KIV_PROCESS_STOP_WAIT);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        kiv_process *p = childRecord({"pid", "drain"});
        ASSERT_EQ(kivtest::startChild(p, 3), 1);
        const long pid = std::stol(kivtest::receiveLine(p));
        kiv_process_release(p, mode);
        // Mode 0 ended its input and waited; 1 ended it; 2 ended its input and let it go.
        EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }));
    }
}

TEST(Lifetime, TerminateWhileAnotherThreadReceives) {
    kiv_process *p = childRecord({"pause", "60000"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    int received = 99;
    std::thread reader([&] {
        char buf[16];
        received = kiv_process_receive(p, buf, sizeof buf);
    });
    kivtest::sleepMs(50);  // let the receive block
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    reader.join();
    EXPECT_EQ(received, 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Lifetime, StartWithoutAConsoleCreatesOneThatStopFrees) {
    using namespace kiv::os;
    kiv_process *p = childRecord({"exit", "0"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_EQ(p->ownsConsole, 0) << "the host has a console already";
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);

    ASSERT_TRUE(FreeConsole());
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_NE(p->ownsConsole, 0);
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(p->ownsConsole, 0);
    EXPECT_TRUE(AllocConsole()) << "stop freed the console that start made";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace

namespace {

using namespace kiv::os;

DWORD finalCode(kiv_process *p) {
    DWORD code = STILL_ACTIVE;
    kivtest::eventually([&] { return GetExitCodeProcess(p->process, &code) && code != STILL_ACTIVE; });
    return code;
}

// What a process handle reports once its child has ended.
TEST(Lifetime, ExitCodes) {
    kiv_process *p = childRecord({"exit", "3"});
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    EXPECT_EQ(finalCode(p), 3u);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);

    p = childRecord({"pause", "60000"});
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    ASSERT_TRUE(TerminateProcess(p->process, 256));
    EXPECT_EQ(finalCode(p), 256u);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);

#ifdef _WIN32
    // 259 is the platform's "still active" too: the signalled handle tells
    // that such a child has ended.
    p = childRecord({"exit", "259"});
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    EXPECT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }, 20000));
    int code = 0;
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
    EXPECT_EQ(code, 259);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
#else
    // Ended by a signal that the library did not send: 128 + the signal.
    p = childRecord({"pid", "pause", "60000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(kivtest::receiveLine(p))), SIGTERM), 0);
    EXPECT_EQ(finalCode(p), 128u + SIGTERM);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
#endif
}

}  // namespace
