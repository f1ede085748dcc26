// Thousands of lives of a record leave the host as it was: the same number
// of open descriptors (handles on Windows) and no pile of zombies.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"
#include "test_watchdog.h"

namespace {

constexpr int kCycles = 1000;

TEST(Leaks, ThousandsOfCyclesLeaveNothingBehind) {
    kivtest::allowSeconds(150);
    // One warm-up cycle, so that whatever the runtime makes once is counted.
    // The trace comes first: the first SCOPED_TRACE of a thread makes the
    // Windows threads runtime open a handle to that thread, for good.
    int descriptors = 0;
    {
        SCOPED_TRACE("warm-up");
        kiv_process *warm = kivtest::childRecord({"count"});
        ASSERT_EQ(kivtest::startChild(warm, 3), 1);
        kiv_process_release(warm, KIV_PROCESS_STOP_WAIT);
        descriptors = kivtest::openDescriptorCount();
    }
    kiv_process *missing = kiv_process_create("kiv-no-such-program-anywhere", nullptr);

    struct Cycle {
        int flags;
        int mode;
    };
    // Every stop mode with both pipes (the terminating stop with Error too),
    // and every other set of pipes.
    constexpr int kAll = 3 | KIV_PROCESS_PIPE_ERROR;
    for (const Cycle c : {Cycle{3, KIV_PROCESS_STOP_WAIT}, Cycle{kAll, KIV_PROCESS_STOP_TERMINATE}, Cycle{3, 2},
                          Cycle{0, KIV_PROCESS_STOP_WAIT}, Cycle{1, KIV_PROCESS_STOP_WAIT},
                          Cycle{2, KIV_PROCESS_STOP_WAIT}}) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " mode " + std::to_string(c.mode));
        const bool to = (c.flags & KIV_PROCESS_PIPE_TO) != 0;
        for (int i = 0; i < kCycles; ++i) {
            // A child that ends on its own: at the end of its input, or at once.
            kiv_process *p = kivtest::childRecord(to ? std::vector<std::string>{"count"}
                                                     : std::vector<std::string>{"exit", "0"});
            ASSERT_EQ(kivtest::startChild(p, c.flags), 1);
            if (to) {
                ASSERT_EQ(kiv_process_send(p, "data\n", 5), 5);
            }
            if (i % 2 == 0 && (c.flags & KIV_PROCESS_PIPE_FROM) != 0) {
                ASSERT_NE(kiv_process_getFromFile(p), nullptr);
            }
            if (i % 2 == 1 && (c.flags & KIV_PROCESS_PIPE_ERROR) != 0) {
                ASSERT_NE(kiv_process_getErrorFile(p), nullptr);
            }
            kiv_process_release(p, c.mode);
        }
        // No pile: detached children that end are reaped by the next start
        // (here a failed one), however many there were.
        EXPECT_TRUE(kivtest::eventually([&] {
            kiv_process_start(missing, 3);
            return kivtest::zombieChildren() == 0;
        }));
    }
    // A thousand and twenty-four failed starts, and as many with
    // contradictory flags.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(kiv_process_start(missing, 3), 0);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(kiv_process_start(missing, kAll | KIV_PROCESS_ERROR_TO_FROM), 0);
    kiv_process_release(missing, KIV_PROCESS_STOP_WAIT);

    const int after = kivtest::openDescriptorCount();
    const int zombies = kivtest::zombieChildren();
    std::printf("8,048 starts: open descriptors %d before, %d after; %d zombie children; %d emulator retries\n",
                descriptors, after, zombies, kivtest::emulatorRetries());
    EXPECT_EQ(after, descriptors);
    EXPECT_LE(zombies, 1);
}

// The operations beyond the fifteen that a cycle adds: a start that fails
// and says why, and a child asked to end and waited for (where the platform
// cannot ask, stopped instead).
TEST(Leaks, InterruptAndStartErrorCyclesLeaveNothingBehind) {
    kivtest::allowSeconds(150);
    int descriptors = 0;
    {
        SCOPED_TRACE("warm-up");
        kiv_process *warm = kivtest::childRecord({"pause", "10"});
        ASSERT_EQ(kivtest::startChild(warm, KIV_PROCESS_OWN_GROUP), 1);
        kiv_process_interrupt(warm);
        kiv_process_release(warm, KIV_PROCESS_STOP_TERMINATE);
        descriptors = kivtest::openDescriptorCount();
    }
    kiv_process *missing = kiv_process_create("kiv-no-such-program-anywhere", nullptr);
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(kiv_process_start(missing, 3), 0);
        ASSERT_EQ(kiv_process_getStartError(missing), ENOENT);
        kiv_process *p = kivtest::childRecord({"pause", "30000"});
        ASSERT_EQ(kivtest::startChild(p, i % 2 == 0 ? KIV_PROCESS_OWN_GROUP | 3 : 3), 1);
        ASSERT_EQ(kiv_process_getStartError(p), 0);
        if (kiv_process_interrupt(p) == 1) {
            ASSERT_EQ(kiv_process_wait(p, 10000), 1);
        }
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
    // A killed child not yet gone is reaped by the next start.
    EXPECT_TRUE(kivtest::eventually([&] {
        kiv_process_start(missing, 3);
        return kivtest::zombieChildren() == 0;
    }));
    kiv_process_release(missing, KIV_PROCESS_STOP_WAIT);
    const int after = kivtest::openDescriptorCount();
    std::printf("%d interrupt cycles and failed starts: open descriptors %d before, %d after\n", kCycles,
                descriptors, after);
    EXPECT_EQ(after, descriptors);
}

}  // namespace
