// The child's real process id: what the child itself calls its id, while the
// record holds the child, and 0 otherwise.
#include <gtest/gtest.h>

#include <string>

#include "kiv_process.h"
#include "test_support.h"

using kivtest::childRecord;

TEST(ChildPid, TheChildsOwnId) {
    EXPECT_EQ(kiv_process_getPid(nullptr), 0);
    kiv_process *p = childRecord({"pid", "pause", "60000"});
    EXPECT_EQ(kiv_process_getPid(p), 0) << "never started";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
        const int pid = kiv_process_getPid(p);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(std::to_string(pid) + "\n", kivtest::receiveLine(p));
        EXPECT_EQ(kiv_process_getPid(p), pid) << "the same while the record holds the child";
        EXPECT_NE(kiv_process_getId(p), static_cast<intptr_t>(pid)) << "getId keeps its own value";
        kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
        EXPECT_EQ(kiv_process_getPid(p), 0) << "stopped";
    }
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A child whose end the record has seen is no longer its own: its id may be
// another process's.
TEST(ChildPid, NoneOnceTheEndIsSeen) {
    kiv_process *p = childRecord({"pid"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
    const int pid = kiv_process_getPid(p);
    EXPECT_EQ(std::to_string(pid) + "\n", kivtest::receiveLine(p));
    ASSERT_EQ(kiv_process_wait(p, 20000), 1);
    EXPECT_EQ(kiv_process_getPid(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}
