// A host that ends while its children run: a child started with
// KIV_PROCESS_END_WITH_HOST ends with it, crash included; one started
// without runs on. And on Windows a host without a console of its own keeps
// its standard handles through everything the library does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_state.h"
#include "kiv_process.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Kills the host program, which keeps a child started with flags, and
// measures how long the child outlives it: the milliseconds until it was
// gone, or -1 when it still ran after waitMs.
long long childOutlivesItsHost(int flags, int waitMs) {
    const std::string flagText = std::to_string(flags);
    kiv_process *host = kiv_process_create(KIV_TEST_HOST_PROGRAM, "keep", kivtest::childPath(), flagText.c_str(), nullptr);
    EXPECT_EQ(kivtest::startChild(host, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
    const std::string line = kivtest::receiveLine(host);
    long child = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) child = std::atol(line.c_str() + space + 1);
    EXPECT_GT(child, 0) << "the host said \"" << line << "\"";
    if (child <= 0) {
        kiv_process_release(host, KIV_PROCESS_STOP_TERMINATE);
        return -2;
    }
    EXPECT_TRUE(kivtest::processRuns(child));
    // SIGKILL on Linux, TerminateProcess on Windows: nothing of the host
    // runs after it, no handler, no destructor.
    const Clock::time_point killed = Clock::now();
    kiv_process_stop(host, KIV_PROCESS_STOP_TERMINATE);
    const bool gone = kivtest::eventually([&] { return !kivtest::processRuns(child); }, waitMs);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    kiv_process_release(host, KIV_PROCESS_STOP_TERMINATE);
    if (!gone) kivtest::killProcess(child);
    return gone ? ms : -1;
}

TEST(EndWithHost, ChildEndsWhenItsHostIsKilled) {
    for (const int flags : {KIV_PROCESS_END_WITH_HOST, KIV_PROCESS_END_WITH_HOST | KIV_PROCESS_OWN_GROUP}) {
        SCOPED_TRACE(flags);
        const long long ms = childOutlivesItsHost(flags, 10000);
        std::printf("[ MEASURED ] flags %d: the child was gone %lld ms after its host was killed\n", flags, ms);
        EXPECT_GE(ms, 0) << "the child still ran 10 s after its host was killed";
    }
}

TEST(EndWithHost, WithoutTheFlagTheChildRunsOn) {
    for (const int flags : {0, KIV_PROCESS_OWN_GROUP}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(childOutlivesItsHost(flags, 500), -1);
    }
}

#ifdef _WIN32
// The host program, of the GUI subsystem, starts, stops and runs children in
// every way (failed starts, each set of pipes, each stop mode, a run),
// without a console and then with one of its own, and says whenever its
// standard handles changed.
TEST(HostStandardHandles, AGuiHostKeepsItsOwnThroughEveryStartAndStop) {
    kiv_process *host = kiv_process_create(KIV_TEST_HOST_PROGRAM, "standard", kivtest::childPath(), nullptr);
    ASSERT_EQ(kivtest::startChild(host, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
    EXPECT_EQ(kivtest::receiveAll(host), "ok\n");
    kiv_process_release(host, KIV_PROCESS_STOP_WAIT);
}
#endif

}  // namespace
