// KIV_PROCESS_OWN_GROUP: a terminating stop or release ends the child and
// everything it started that is still in its group, including a background
// process that holds the child's pipes after the child itself has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "kiv_process.h"
#include "test_support.h"

namespace {

using kivtest::childRecord;
using kivtest::startChild;

constexpr int kGroupBoth = KIV_PROCESS_OWN_GROUP | KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM;

long backgroundPid(kiv_process *p) { return std::atol(kivtest::receiveLine(p).c_str()); }

enum class Ending { StopWhileRunning, StopAfterChildEnded, ReleaseAfterChildEnded };

struct GroupCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const GroupCase &c) { return os << c.name; }
    Ending ending;
};

class OwnGroup : public ::testing::TestWithParam<GroupCase> {};

// The child starts a background copy of itself that inherits both pipes and
// sleeps; the child either sleeps too or ends at once.
TEST_P(OwnGroup, TerminateLeavesNoProcessAndNoPipeHeld) {
    const bool childEnds = GetParam().ending != Ending::StopWhileRunning;
    kiv_process *p = childEnds ? childRecord({"linger-pid", "15000"})
                               : childRecord({"linger-pid", "15000", "pause", "15000"});
    ASSERT_EQ(startChild(p, kGroupBoth), 1);
    // A copy of the record's From pipe end that outlives the record's own.
    const kivtest::PipeReadCopy watch(p->fromHandle);
    ASSERT_TRUE(watch.valid());
    const long background = backgroundPid(p);
    ASSERT_GT(background, 0);
    ASSERT_TRUE(kivtest::processRuns(background));
    if (childEnds) {
        ASSERT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
    }
    if (GetParam().ending == Ending::ReleaseAfterChildEnded) {
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
        p = nullptr;
    } else {
        kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    }
    EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(background); }))
        << "the background process of the group still runs";
    EXPECT_TRUE(kivtest::eventually([&] { return watch.writersGone(); })) << "a process still holds the pipe";
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

INSTANTIATE_TEST_SUITE_P(OwnGroup, OwnGroup,
                         ::testing::Values(GroupCase{"StopWhileRunning", Ending::StopWhileRunning},
                                           GroupCase{"StopAfterChildEnded", Ending::StopAfterChildEnded},
                                           GroupCase{"ReleaseAfterChildEnded", Ending::ReleaseAfterChildEnded}),
                         [](const ::testing::TestParamInfo<GroupCase> &named) { return std::string(named.param.name); });

// A watchdog ends the group while the worker waits in receive for data that
// only the background process could still send: the receive returns.
TEST(OwnGroupWatchdog, TerminateEndsAReceiveThatWaitsOnTheBackground) {
    kiv_process *p = childRecord({"linger-pid", "15000"});
    ASSERT_EQ(startChild(p, kGroupBoth | KIV_PROCESS_BINARY), 1);
    const long background = backgroundPid(p);
    ASSERT_GT(background, 0);
    std::promise<std::string> rest;
    std::future<std::string> received = rest.get_future();
    std::thread worker([p, &rest] { rest.set_value(kivtest::receiveAll(p)); });
    kivtest::sleepMs(100);
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    const bool inTime = received.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    worker.join();
    EXPECT_TRUE(inTime) << "the receive waited for the background process";
    EXPECT_EQ(received.get(), "");
    EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(background); }));
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// Waiting and detaching stops end nothing of the group: the record only
// lets go of it.
TEST(OwnGroupWatchdog, WaitingStopLeavesTheBackgroundRunning) {
    kiv_process *p = childRecord({"linger-pid", "3000"});
    ASSERT_EQ(startChild(p, KIV_PROCESS_OWN_GROUP | KIV_PROCESS_PIPE_FROM), 1);
    const long background = backgroundPid(p);
    ASSERT_GT(background, 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_TRUE(kivtest::processRuns(background));
    EXPECT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(background); }, 10000));
}

}  // namespace
