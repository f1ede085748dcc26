// Pids come round again: in a pid namespace with a small pid_max a process
// gets an ended child's pid after a few hundred forks (pids below 300 are
// never given twice, so 400 leaves a hundred to go round, few enough for a
// sanitizer's slow forks). A terminating stop must never reach that
// process, nor a group that it heads with the same id.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "forked_host_posix.h"
#include "kiv_process.h"
#include "test_support.h"

namespace {

constexpr int kPidMax = 400;

// The pid the child reports, and the child's end seen by the record.
pid_t startAndSeeTheEnd(kiv_process *p, int flags) {
    if (kiv_process_start(p, flags | KIV_PROCESS_PIPE_FROM) != 1) return -1;
    const pid_t pid = static_cast<pid_t>(std::atol(kivtest::receiveLine(p).c_str()));
    return kiv_process_wait(p, 10000) == 1 ? pid : -1;
}

void skipWithoutNamespace(int status) {
    if (status == kivtest::kNoPidNamespace)
        GTEST_SKIP() << "no pid namespace of the test's own with its pid_max here (needs root and Linux 6.14)";
}

enum class Ending { Stop, Release };

struct EndingCase {
    const char *name;
    Ending ending;
    friend std::ostream &operator<<(std::ostream &os, const EndingCase &c) { return os << c.name; }
};

class GroupIdReuse : public ::testing::TestWithParam<EndingCase> {};

// The documented way to end a group's leftovers, a terminating stop (or
// release) after the child's end was seen, when the group had none left and
// its id has gone to a new group since.
TEST_P(GroupIdReuse, TerminatingEndSparesTheGroupThatGotTheIdSince) {
    constexpr int kRounds = 10;
    const Ending ending = GetParam().ending;
    const int status = kivtest::inPidNamespace(kPidMax, [&] {
        int reached = 0, reused = 0;
        for (int round = 0; round < kRounds; ++round) {
            kiv_process *p = kivtest::childRecord({"pid"});
            const pid_t group = startAndSeeTheEnd(p, KIV_PROCESS_OWN_GROUP);
            if (group <= 0) return 200;
            const pid_t other = kivtest::childWithPid(group, kPidMax, true, kivtest::childPath());
            if (other > 0) ++reused;
            if (ending == Ending::Stop) kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
            kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
            if (other <= 0) continue;
            kivtest::sleepMs(20);
            if (!kivtest::stillRuns(other)) ++reached;
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
        }
        std::fprintf(stderr, "%s: the new group was killed in %d of %d rounds (its id given again in %d)\n",
                     GetParam().name, reached, kRounds, reused);
        return reached;
    });
    skipWithoutNamespace(status);
    EXPECT_EQ(status, 0) << "rounds in which the end reached another group";
}

INSTANTIATE_TEST_SUITE_P(GroupIdReuse, GroupIdReuse,
                         ::testing::Values(EndingCase{"Stop", Ending::Stop}, EndingCase{"Release", Ending::Release}),
                         [](const ::testing::TestParamInfo<EndingCase> &named) { return std::string(named.param.name); });

// A host that reaps its own children takes the record's child, and its next
// child gets the same pid: the terminating stop afterwards leaves it alone.
// Without pidfds the library has only the pid, and this cannot hold.
TEST(PidReuse, StopAfterTheHostReapedSparesTheNextOwnerOfThePid) {
    if (const char *sandbox = std::getenv("KIV_TEST_SANDBOX"); sandbox != nullptr && std::string(sandbox) == "NoPidfds")
        GTEST_SKIP() << "without pidfds a terminating stop names the child by its pid";
    constexpr int kRounds = 5;
    const int status = kivtest::inPidNamespace(kPidMax, [&] {
        int reached = 0;
        for (int round = 0; round < kRounds; ++round) {
            kiv_process *p = kivtest::childRecord({"pid", "drain"});
            if (kiv_process_start(p, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM) != 1) return 200;
            const pid_t child = static_cast<pid_t>(std::atol(kivtest::receiveLine(p).c_str()));
            kiv_process_closeTo(p);  // the child ends; the host reaps it
            int reapedStatus = 0;
            if (waitpid(child, &reapedStatus, 0) != child) return 201;
            const pid_t other = kivtest::childWithPid(child, kPidMax, false, kivtest::childPath());
            if (other <= 0) return 202;
            kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
            kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
            kivtest::sleepMs(20);
            if (!kivtest::stillRuns(other)) ++reached;
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
        }
        std::fprintf(stderr, "the stop killed the pid's next owner in %d of %d rounds\n", reached, kRounds);
        return reached;
    });
    skipWithoutNamespace(status);
    EXPECT_EQ(status, 0) << "rounds in which the stop reached another process";
}

}  // namespace
