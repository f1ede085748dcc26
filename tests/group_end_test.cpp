// When a terminating stop, a release or a run past its limit ends a group of
// the child's own, every process of the group has ended by the time the call
// returns: a host that looks right after it finds none running.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_state.h"
#include "kiv_process.h"
#include "test_support.h"
#include "test_watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Ending { StopWhileRunning, StopAfterChildEnded, ReleaseAfterChildEnded, RunPastItsLimit, RunWithAHolder };

struct EndCase {
    const char *name;
    Ending ending;
    friend std::ostream &operator<<(std::ostream &os, const EndCase &c) { return os << c.name; }
};

class GroupEnd : public ::testing::TestWithParam<EndCase> {};

// Several background copies, so that a member the system is slow to end
// shows more often than with one; the last has ended its first thread and
// runs on in another, which /proc shows as a zombie.
constexpr int kLingerers = 4;

std::vector<std::string> childCommands(bool childPauses) {
    std::vector<std::string> commands;
    for (int i = 0; i < kLingerers - 1; ++i) commands.insert(commands.end(), {"linger-pid", "20000"});
    commands.insert(commands.end(), {"linger-thread-pid", "20000"});
    if (childPauses) commands.insert(commands.end(), {"pause", "20000"});
    return commands;
}

std::vector<long> pidsIn(const std::string &lines) {
    std::vector<long> pids;
    std::istringstream in(lines);
    for (long pid = 0; in >> pid;)
        if (pid > 0) pids.push_back(pid);
    return pids;
}

// The background processes that the child left in its group, and those of
// them that still ran right after the call that ended the group returned.
struct Ended {
    std::vector<long> background;
    std::vector<long> ranAtReturn;
};

void noteRunning(Ended *ended) {
    for (long pid : ended->background)
        if (kivtest::processRuns(pid)) ended->ranAtReturn.push_back(pid);
}

Ended endGroup(Ending ending) {
    Ended ended;
    const bool run = ending == Ending::RunPastItsLimit || ending == Ending::RunWithAHolder;
    const bool childEnds = ending != Ending::StopWhileRunning && ending != Ending::RunPastItsLimit;
    kiv_process *p = kivtest::childRecord(childCommands(!childEnds));
    if (run) {
        kiv_process_capture output{nullptr, 0};
        // Long enough for the start and three more under Wine on a loaded
        // machine; the holders keep the output open past it.
        const int ran = kiv_process_run(p, KIV_PROCESS_OWN_GROUP, nullptr, 0, kivtest::underWine() ? 6000 : 1000,
                                        &output, nullptr);
        if (output.data != nullptr) ended.background = pidsIn(std::string(output.data, output.size));
        noteRunning(&ended);
        EXPECT_EQ(ran, 0);
        kiv_process_freeCapture(&output);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        return ended;
    }
    EXPECT_EQ(kivtest::startChild(p, KIV_PROCESS_OWN_GROUP | KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM), 1);
    for (int i = 0; i < kLingerers; ++i) {
        const std::vector<long> pid = pidsIn(kivtest::receiveLine(p));
        ended.background.insert(ended.background.end(), pid.begin(), pid.end());
    }
    if (childEnds) {
        EXPECT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
    }
    for (long pid : ended.background) {
        EXPECT_TRUE(kivtest::processRuns(pid)) << pid << " ended before the stop";
    }
    // Time for the last copy to have ended its first thread and be busy in
    // the other: the shape of a member that looks ended and is not.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ending == Ending::ReleaseAfterChildEnded) {
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
        noteRunning(&ended);
        return ended;
    }
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    noteRunning(&ended);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    return ended;
}

// Each case several times, since a member that the system takes a moment to
// end is found only now and then; how long any still ran is reported.
TEST_P(GroupEnd, NoMemberRunsWhenTheCallReturns) {
    kivtest::allowSeconds(60);
    const int rounds = kivtest::underWine() ? 2 : 6;
    int stillRunning = 0;
    long long longestUs = 0;
    for (int round = 0; round < rounds; ++round) {
        const Ended ended = endGroup(GetParam().ending);
        ASSERT_FALSE(ended.background.empty()) << "round " << round << ": no background process";
        if (ended.ranAtReturn.empty()) continue;
        ++stillRunning;
        const Clock::time_point seen = Clock::now();
        const auto anyRuns = [&] {
            return std::any_of(ended.ranAtReturn.begin(), ended.ranAtReturn.end(), kivtest::processRuns);
        };
        // Looked at without a pause, to time it finely.
        while (anyRuns() && Clock::now() - seen < std::chrono::seconds(10)) std::this_thread::yield();
        EXPECT_FALSE(anyRuns()) << "it runs on";
        longestUs = std::max<long long>(
            longestUs, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - seen).count());
    }
    EXPECT_EQ(stillRunning, 0) << "in " << stillRunning << " of " << rounds
                               << " rounds a background process still ran when the call returned, for up to "
                               << static_cast<double>(longestUs) / 1000 << " ms more";
}

INSTANTIATE_TEST_SUITE_P(GroupEnd, GroupEnd,
                         ::testing::Values(EndCase{"StopWhileRunning", Ending::StopWhileRunning},
                                           EndCase{"StopAfterChildEnded", Ending::StopAfterChildEnded},
                                           EndCase{"ReleaseAfterChildEnded", Ending::ReleaseAfterChildEnded},
                                           EndCase{"RunPastItsLimit", Ending::RunPastItsLimit},
                                           EndCase{"RunWithAHolder", Ending::RunWithAHolder}),
                         [](const ::testing::TestParamInfo<EndCase> &named) { return std::string(named.param.name); });

}  // namespace
