// KIV_PROCESS_OWN_GROUP on Linux: the child heads a process group of its own,
// not the host's (so the terminal's keyboard signals to the host's group miss
// it), and a terminating stop leaves no process in that group.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kiv_process.h"
#include "test_support.h"

namespace {

bool groupExists(pid_t group) { return kill(-group, 0) == 0 || errno != ESRCH; }

TEST(OwnGroupPosix, ChildHeadsItsOwnGroupUntilTerminated) {
    kiv_process *p = kivtest::childRecord({"pid", "linger", "15000", "pause", "15000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_OWN_GROUP | KIV_PROCESS_PIPE_FROM), 1);
    const pid_t child = static_cast<pid_t>(std::atol(kivtest::receiveLine(p).c_str()));
    ASSERT_GT(child, 0);
    EXPECT_EQ(getpgid(child), child);
    EXPECT_NE(getpgid(child), getpgrp());
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    // The leader stays in its group as the host's zombie when a loaded
    // machine has not ended it within the stop's grace; the library's next
    // call reaps it.
    EXPECT_TRUE(kivtest::eventually([&] {
        kivtest::letTheLibraryReap();
        return !groupExists(child);
    })) << "a process of the group runs on";
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

TEST(OwnGroupPosix, WithoutTheFlagTheChildSharesTheHostsGroup) {
    kiv_process *p = kivtest::childRecord({"pid", "pause", "15000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    const pid_t child = static_cast<pid_t>(std::atol(kivtest::receiveLine(p).c_str()));
    EXPECT_EQ(getpgid(child), getpgrp());
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

}  // namespace
