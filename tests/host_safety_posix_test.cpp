// What a POSIX host must never suffer from the library: SIGPIPE, a changed
// signal disposition or mask, or a spurious failure when signals interrupt
// its calls.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "kiv_process.h"
#include "test_support.h"

namespace {

struct SignalState {
    void (*handler)(int);
    int flags;
    bool blocked;
    bool pending;

    static SignalState of(int sig) {
        struct sigaction action;
        sigaction(sig, nullptr, &action);
        sigset_t mask, pending;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigpending(&pending);
        return {action.sa_handler, action.sa_flags, sigismember(&mask, sig) == 1,
                sigismember(&pending, sig) == 1};
    }
    bool operator==(const SignalState &o) const {
        return handler == o.handler && flags == o.flags && blocked == o.blocked && pending == o.pending;
    }
};

TEST(HostSafety, WriteToAnEndedChildFailsWithoutSigpipe) {
    // SIGPIPE at its default action: a raised one would end this process.
    struct sigaction dfl, saved;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &saved);
    const SignalState before = SignalState::of(SIGPIPE);

    kiv_process *p = kivtest::childRecord({"pid", "exit", "0"});
    ASSERT_EQ(kiv_process_start(p, 3), 1);
    const long pid = std::stol(kivtest::receiveAll(p));
    ASSERT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }));
    const std::string mebibyte(1 << 20, 'x');
    EXPECT_EQ(kiv_process_send(p, mebibyte.data(), static_cast<int>(mebibyte.size())), -1);
    const std::string lines(1 << 20, '\n');
    EXPECT_EQ(kiv_process_send(p, lines.data(), static_cast<int>(lines.size())), -1);
    EXPECT_TRUE(SignalState::of(SIGPIPE) == before) << "disposition, mask or pending state changed";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    sigaction(SIGPIPE, &saved, nullptr);
}

// A host that blocks SIGPIPE itself: the library's broken-pipe signal does
// not stay pending for it, and one the host had pending stays pending.
TEST(HostSafety, HostThatBlocksSigpipeKeepsItsOwnPendingOne) {
    sigset_t pipe, saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    for (bool hostRaisedOne : {false, true}) {
        SCOPED_TRACE(hostRaisedOne);
        if (hostRaisedOne) pthread_kill(pthread_self(), SIGPIPE);
        const SignalState before = SignalState::of(SIGPIPE);
        kiv_process *p = kivtest::childRecord({"pid", "exit", "0"});
        ASSERT_EQ(kiv_process_start(p, 3), 1);
        const long pid = std::stol(kivtest::receiveAll(p));
        ASSERT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }));
        EXPECT_EQ(kiv_process_send(p, "data\n", 5), -1);
        EXPECT_TRUE(SignalState::of(SIGPIPE) == before);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        const timespec noWait{0, 0};
        sigtimedwait(&pipe, nullptr, &noWait);  // drop the host's own, if any
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

std::atomic<int> ticks{0};
void countTick(int) { ticks.fetch_add(1, std::memory_order_relaxed); }

// A 1 ms timer whose handler runs without SA_RESTART interrupts every
// blocking call of the transfer; nothing may come back short or as -1.
TEST(HostSafety, InterruptedCallsAreResumed) {
    struct sigaction tick, saved;
    std::memset(&tick, 0, sizeof tick);
    tick.sa_handler = countTick;
    sigaction(SIGALRM, &tick, &saved);
    const itimerval every{{0, 1000}, {0, 1000}};
    const itimerval off{{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &every, nullptr);

    std::string data;
    while (data.size() < (6u << 20)) data += "line " + std::to_string(data.size()) + "\n";
    kiv_process *p = kivtest::childRecord({"pause", "50", "echo"});
    ASSERT_EQ(kiv_process_start(p, 3), 1);
    bool sent = false;
    std::thread writer([&] {
        sent = kivtest::sendAll(p, data);
        kiv_process_closeTo(p);
    });
    const std::string back = kivtest::receiveAll(p, 4096);
    writer.join();
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);

    EXPECT_TRUE(sent);
    EXPECT_TRUE(back == data) << "sizes " << back.size() << " and " << data.size();
    EXPECT_GT(ticks.load(), 10) << "the timer did not interrupt anything";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Hosts often ignore SIGPIPE and SIGCHLD; the child gets both at their
// default actions, while an ignored signal of any other kind stays ignored,
// as exec leaves it (nohup passes SIGHUP on so).
TEST(HostSafety, ChildGetsDefaultSigpipeAndSigchldAndAnEmptyMask) {
    struct sigaction ignore, savedPipe, savedChild, savedUsr2;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &savedPipe);
    sigaction(SIGCHLD, &ignore, &savedChild);
    sigaction(SIGUSR2, &ignore, &savedUsr2);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    // The child's view, from /proc: blocked and ignored signal masks.
    kiv_process *p = kiv_process_create("grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr);
    ASSERT_EQ(kiv_process_start(p, KIV_PROCESS_PIPE_FROM), 1);
    const std::string status = kivtest::receiveAll(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);
    sigaction(SIGCHLD, &savedChild, nullptr);
    sigaction(SIGUSR2, &savedUsr2, nullptr);

    const auto rows = kivtest::lines(status);
    ASSERT_EQ(rows.size(), 2u) << status;
    EXPECT_EQ(rows[0], "SigBlk:\t0000000000000000");
    const unsigned long long ignored = std::stoull(rows[1].substr(rows[1].find('\t') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is ignored in the child";
    EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << "SIGCHLD is ignored in the child";
    EXPECT_NE(ignored & (1ull << (SIGUSR2 - 1)), 0u) << "SIGUSR2 is no longer ignored in the child";
}

// A host that reaps every child itself (waitpid(-1), as shells and event
// loops do) takes the library's child too: the record still sees the end
// (without its code), and a terminating stop afterwards signals nobody,
// whoever has the pid by then.
TEST(HostSafety, HostThatReapsChildrenItselfStillSeesTheEnd) {
    kiv_process *p = kivtest::childRecord({"exit", "5"});
    ASSERT_EQ(kiv_process_start(p, 0), 1);
    // Children that earlier tests left may end meanwhile; this one exits 5.
    bool reapedIt = false;
    for (int tries = 0; tries < 5000 && !reapedIt; ++tries) {
        int status = 0;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped > 0) reapedIt = WIFEXITED(status) && WEXITSTATUS(status) == 5;
        else usleep(1000);
    }
    ASSERT_TRUE(reapedIt);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(kiv_process_wait(p, 5000), 1);
    int code = -1;
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 0) << "the host took the code";
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// A host that ignores SIGCHLD has the system reap its children: their ends
// are still seen, by wait as by isAlive, but their codes are gone.
TEST(HostSafety, IgnoredSigchldGivesTheEndWithoutACode) {
    struct sigaction ignore, saved;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    kiv_process *p = kivtest::childRecord({"pause", "100", "exit", "3"});
    ASSERT_EQ(kiv_process_start(p, 0), 1);
    const int waited = kiv_process_wait(p, 20000);
    int code = -1;
    const int known = kiv_process_getExitCode(p, &code);
    const int again = kiv_process_wait(p, 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(waited, 1);
    EXPECT_EQ(again, 1) << "an end seen stays seen";
    EXPECT_EQ(known, 0);
    EXPECT_EQ(code, -1);
}

}  // namespace
