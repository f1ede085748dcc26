// A host that is the reaper of its orphans (PR_SET_CHILD_SUBREAPER) gets the
// killed members of a child's group as zombies of its own, which nothing
// reaps while the call waits for the group's end: the call returns all the
// same, within its bound, also where there is no /proc to tell a zombie from
// a member that runs, and where the /proc mounted is that of another pid
// namespace (the host entered one of its own and, as its first process, is
// the reaper of its orphans).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "forked_host_posix.h"
#include "kiv_process.h"
#include "test_support.h"
#include "test_watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 1000;
// The longest a terminating stop waits for its group (a second), and room
// for a loaded machine.
constexpr int kBoundMs = kLimitMs + 1000 + 3000;
constexpr int kNoProcHere = 77;

enum class Reaper { Subreaper, SubreaperWithoutProc, PidNamespace };

struct ReaperCase {
    const char *name;
    Reaper reaper;
    friend std::ostream &operator<<(std::ostream &os, const ReaperCase &c) { return os << c.name; }
};

class GroupEndPosix : public ::testing::TestWithParam<ReaperCase> {};

// /proc empty for this process alone: a mount namespace of its own with an
// empty file system over it.
bool hideProc() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// The orphan has ended: it is a zombie of this host, which reaps nothing.
bool endedOrphan(long pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST_P(GroupEndPosix, SubreaperHostGetsTheRunBackWithinItsBound) {
    kivtest::allowSeconds(60);
    const auto host = [&] {
        kiv_process *p = kivtest::childRecord({"linger-pid", "20000", "linger-pid", "20000", "pause", "20000"});
        kiv_process_capture output{nullptr, 0};
        const Clock::time_point start = Clock::now();
        const int ran = kiv_process_run(p, KIV_PROCESS_OWN_GROUP, nullptr, 0, kLimitMs, &output, nullptr);
        const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::vector<long> running;
        std::istringstream pids(output.data != nullptr ? std::string(output.data, output.size) : "");
        int lingerers = 0;
        for (long pid = 0; pids >> pid; ++lingerers)
            if (!endedOrphan(pid)) running.push_back(pid);
        kiv_process_freeCapture(&output);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        std::fprintf(stderr, "%s: run gave %d after %lld ms, %d background processes, %zu of them running\n",
                     GetParam().name, ran, tookMs, lingerers, running.size());
        return ran == 0 && tookMs < kBoundMs && lingerers == 2 && running.empty() ? 0 : 1;
    };
    const int status = kivtest::inForkedHost([&] {
        if (GetParam().reaper == Reaper::PidNamespace)
            return unshare(CLONE_NEWPID) == 0 ? kivtest::inForkedHost(host) : kNoProcHere;
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
        if (GetParam().reaper == Reaper::SubreaperWithoutProc && !hideProc()) return kNoProcHere;
        return host();
    });
    if (status == kNoProcHere) GTEST_SKIP() << "no namespace here to hide /proc in or to enter";
    EXPECT_EQ(status, 0) << "see above: the run must give 0 within " << kBoundMs
                         << " ms, with both background processes ended";
}

INSTANTIATE_TEST_SUITE_P(GroupEndPosix, GroupEndPosix,
                         ::testing::Values(ReaperCase{"WithProc", Reaper::Subreaper},
                                           ReaperCase{"WithoutProc", Reaper::SubreaperWithoutProc},
                                           ReaperCase{"PidNamespaceWithItsParentsProc", Reaper::PidNamespace}),
                         [](const ::testing::TestParamInfo<ReaperCase> &named) { return std::string(named.param.name); });

}  // namespace
