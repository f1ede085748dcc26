// Thousands of lives of a record leave the host as it was: the same number
// of open descriptors (handles on Windows) and no pile of zombies.
#include <gtest/gtest.h>

#include "kiv_process.h"
#include "test_support.h"

namespace {

constexpr int kCycles = 1000;

TEST(Leaks, ThousandsOfCyclesLeaveNothingBehind) {
    // One warm-up cycle, so that whatever the runtime makes once is counted.
    kiv_process *warm = kivtest::childRecord({"count"});
    ASSERT_EQ(kiv_process_start(warm, 3), 1);
    kiv_process_release(warm, KIV_PROCESS_STOP_WAIT);
    const int descriptors = kivtest::openDescriptorCount();
    kiv_process *missing = kiv_process_create("kiv-no-such-program-anywhere", nullptr);

    for (int mode : {KIV_PROCESS_STOP_WAIT, KIV_PROCESS_STOP_TERMINATE, 2}) {
        for (int i = 0; i < kCycles; ++i) {
            kiv_process *p = kivtest::childRecord({"count"});  // ends at the end of its input
            ASSERT_EQ(kiv_process_start(p, 3), 1);
            ASSERT_EQ(kiv_process_send(p, "data\n", 5), 5);
            if (i % 2 == 0) {
                ASSERT_NE(kiv_process_getFromFile(p), nullptr);
            }
            kiv_process_release(p, mode);
        }
        // No pile: detached children that end are reaped by the next start
        // (here a failed one), however many there were.
        EXPECT_TRUE(kivtest::eventually([&] {
            kiv_process_start(missing, 3);
            return kivtest::zombieChildren() == 0;
        })) << "mode " << mode;
    }
    // A thousand failed starts.
    for (int i = 0; i < kCycles; ++i) ASSERT_EQ(kiv_process_start(missing, 3), 0);
    kiv_process_release(missing, KIV_PROCESS_STOP_WAIT);

    EXPECT_EQ(kivtest::openDescriptorCount(), descriptors);
    EXPECT_LE(kivtest::zombieChildren(), 1);
}

}  // namespace
