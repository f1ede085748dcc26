// Hosts whose other threads get in the way: a thread that takes a timer
// signal every millisecond while it waits in a transfer (a profiler, a
// runtime's preemption), a start whose program is slow to run while other
// records are in use, and a fork while other threads are inside starts.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "elapsed.h"
#include "kiv_process.h"
#include "test_support.h"
#include "test_watchdog.h"

namespace {

using kivtest::Clock;
using kivtest::msSince;

std::atomic<int> ticks{0};
void countTick(int) { ticks.fetch_add(1, std::memory_order_relaxed); }

// SIGALRM every millisecond to the thread that makes it, as a profiler's
// per-thread timer does, its handler installed without SA_RESTART: every
// blocking call of that thread comes back with EINTR.
class ThreadTimer {
public:
    ThreadTimer() {
        sigevent event;
        std::memset(&event, 0, sizeof event);
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        made_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        const itimerspec every{{0, 1000000}, {0, 1000000}};
        if (made_) timer_settime(timer_, 0, &every, nullptr);
    }
    ~ThreadTimer() {
        if (made_) timer_delete(timer_);
    }
    bool made() const { return made_; }
    ThreadTimer(const ThreadTimer &) = delete;
    ThreadTimer &operator=(const ThreadTimer &) = delete;

private:
    timer_t timer_{};
    bool made_ = false;
};

class TickHandler {
public:
    TickHandler() {
        struct sigaction tick;
        std::memset(&tick, 0, sizeof tick);
        tick.sa_handler = countTick;
        sigaction(SIGALRM, &tick, &saved_);
    }
    ~TickHandler() { sigaction(SIGALRM, &saved_, nullptr); }
    TickHandler(const TickHandler &) = delete;
    TickHandler &operator=(const TickHandler &) = delete;

private:
    struct sigaction saved_;
};

// What ends the worker's wait, from another thread. With a background
// process that holds the child's pipes, only the stop's own close can end a
// receive: the pipe stays open after the child's end. (A release may not
// run beside another call on the record; a host stops, joins, releases.)
enum class Ender { CloseFrom, CloseTo, Stop };

struct SignalledCase {
    const char *name;
    Ender ender;
};

void PrintTo(const SignalledCase &c, std::ostream *out) { *out << c.name; }

class SignalledWait : public testing::TestWithParam<SignalledCase> {};

// A worker taking a signal every millisecond waits in a transfer; the
// other thread's close or stop must end that wait within moments, not
// when the child next writes or ends (three seconds later here).
TEST_P(SignalledWait, EndsPromptly) {
    const SignalledCase c = GetParam();
    const bool sending = c.ender == Ender::CloseTo;
    const bool lingering = c.ender == Ender::Stop;
    kiv_process *p = kivtest::childRecord(lingering ? std::vector<std::string>{"linger-pid", "3000", "pause", "3000"}
                                                    : std::vector<std::string>{"pause", "3000"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    long lingerer = 0;
    if (lingering) lingerer = std::stol(kivtest::receiveLine(p));

    TickHandler handler;
    ticks = 0;
    std::atomic<bool> timed{false};
    std::atomic<bool> waiting{false};
    std::atomic<long> endedAt{-1};
    const Clock::time_point begin = Clock::now();
    std::thread worker([&] {
        ThreadTimer timer;
        timed = timer.made();
        waiting = true;
        if (sending) {
            // More than the pipe holds, to a child that reads nothing.
            const std::string data(1 << 20, 'x');
            kiv_process_send(p, data.data(), static_cast<int>(data.size()));
        } else {
            char buf[64];
            kiv_process_receive(p, buf, sizeof buf);
        }
        endedAt = msSince(begin);
    });
    while (!waiting) kivtest::sleepMs(1);
    kivtest::sleepMs(100);  // well into the wait, and past its first few milliseconds
    const long endAsked = msSince(begin);
    const int ticksBefore = ticks.load();
    switch (c.ender) {
    case Ender::CloseFrom: kiv_process_closeFrom(p); break;
    case Ender::CloseTo: kiv_process_closeTo(p); break;
    case Ender::Stop: kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE); break;
    }
    worker.join();
    ASSERT_TRUE(timed.load());
    RecordProperty("woken_after_ms", static_cast<int>(endedAt - endAsked));
    // A busy machine merges ticks that come while the thread waits for a core.
    EXPECT_GT(ticksBefore, 0) << "the signals did not reach the waiting thread";
    EXPECT_LT(endedAt - endAsked, 1000) << "the wait ended " << endedAt - endAsked << " ms after the "
                                        << c.name << ", with the child's next move";
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    if (lingerer > 0) {
        kill(static_cast<pid_t>(lingerer), SIGKILL);
        waitpid(static_cast<pid_t>(lingerer), nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadedHosts, SignalledWait,
                         testing::Values(SignalledCase{"closeFrom", Ender::CloseFrom},
                                         SignalledCase{"closeTo", Ender::CloseTo},
                                         SignalledCase{"stop", Ender::Stop}),
                         [](const testing::TestParamInfo<SignalledCase> &param) {
                             return std::string(param.param.name);
                         });

// The host's PATH for a while: the child looks a bare name up in it.
class HostPath {
public:
    explicit HostPath(const std::string &path) {
        if (const char *old = std::getenv("PATH")) saved_ = old, had_ = true;
        setenv("PATH", path.c_str(), 1);
    }
    ~HostPath() {
        if (had_) setenv("PATH", saved_.c_str(), 1);
        else unsetenv("PATH");
    }
    HostPath(const HostPath &) = delete;
    HostPath &operator=(const HostPath &) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// A child of this process that still runs this program's image: a start
// between its clone and its program.
bool childBeforeItsProgram() {
    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self);
    if (selfLength <= 0) return false;
    for (long pid : kivtest::childProcesses()) {
        char image[4096];
        const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), image, sizeof image);
        if (length == selfLength && std::memcmp(image, self, static_cast<std::size_t>(length)) == 0) return true;
    }
    return false;
}

// A start whose program is slow to run (a PATH of many entries, each
// tried in turn; a network file system or an on-access scanner does the
// same) must not hold up another record: its receive gets its data when
// the data comes, and its close returns at once (signals or not), both
// while that start is still looking for its program.
TEST(ThreadedHosts, SlowStartHoldsUpNoOtherRecord) {
    kivtest::allowSeconds(60);
    const std::string child = kivtest::childPath();
    const std::string directory = child.substr(0, child.rfind('/'));
    const std::string name = child.substr(child.rfind('/') + 1);
    std::string path;
    // Each entry costs the child one failed execve: about 0.3 us on an idle
    // machine, so this start takes well over a second however fast it is.
    const int entries = 6000000;
    path.reserve(static_cast<std::size_t>(entries) * 3 + directory.size());
    for (int i = 0; i < entries; ++i) path += "/-:";
    path += directory;

    // Started before the slow one: starts take turns.
    kiv_process *data = kivtest::childRecord({"pause", "200", "write", "6869", "pause", "3000"});
    kiv_process *idle = kivtest::childRecord({"pause", "3000"});
    const Clock::time_point dataStarted = Clock::now();
    ASSERT_EQ(kivtest::startChild(data, 3), 1);
    ASSERT_EQ(kivtest::startChild(idle, 3), 1);

    kiv_process *slow = kiv_process_create(name.c_str(), "exit", "0", nullptr);
    const char *const environment[] = {"KIV=1", nullptr};
    ASSERT_EQ(kiv_process_setEnvironment(slow, environment), 1);
    std::atomic<int> slowResult{-1};
    std::atomic<long> slowTook{-1};
    long slowEndedAt = -1;  // these four in ms since the data's child was started
    long closeTook = -1;
    long closedAt = -1;
    long receivedAt = -1;
    {
        HostPath host(path);
        std::thread starter([&] {
            const Clock::time_point begin = Clock::now();
            slowResult = kiv_process_start(slow, 3);
            slowTook = msSince(begin);
            slowEndedAt = msSince(dataStarted);
        });
        EXPECT_TRUE(kivtest::eventually(childBeforeItsProgram, 1000)) << "no slow start seen";

        std::atomic<bool> idleEnded{false};
        // This one takes a signal every millisecond too.
        TickHandler handler;
        std::thread idleReceiver([&] {
            ThreadTimer timer;
            char buf[16];
            kiv_process_receive(idle, buf, sizeof buf);
            idleEnded = true;
        });
        kivtest::sleepMs(30);  // the idle receive waits on its pipe by now
        const Clock::time_point closing = Clock::now();
        kiv_process_closeFrom(idle);
        closeTook = msSince(closing);
        closedAt = msSince(dataStarted);
        idleReceiver.join();
        EXPECT_TRUE(idleEnded.load());

        char buf[16];
        const int got = kiv_process_receive(data, buf, sizeof buf);
        receivedAt = msSince(dataStarted);
        EXPECT_EQ(got, 2);
        starter.join();
    }
    RecordProperty("slow_start_ms", static_cast<int>(slowTook.load()));
    RecordProperty("data_at_200_received_ms", static_cast<int>(receivedAt));
    RecordProperty("close_ms", static_cast<int>(closeTook));
    EXPECT_EQ(slowResult, 1);
    EXPECT_GT(slowTook, 600) << "the start was not slow enough to tell anything";
    // Each returned well before the slow start did (which ends soon after
    // its program runs), not with it.
    EXPECT_LT(closedAt, slowEndedAt - 300) << "the close took " << closeTook << " ms, waiting for the other start's program";
    EXPECT_LT(receivedAt, slowEndedAt - 300) << "the data of 200 ms was received at " << receivedAt
                                             << " ms, after the other start's program";
    kiv_process_release(slow, KIV_PROCESS_STOP_WAIT);
    kiv_process_release(data, KIV_PROCESS_STOP_TERMINATE);
    kiv_process_release(idle, KIV_PROCESS_STOP_TERMINATE);
}

// A run's limit counts from the call: a start slower than the limit (its
// program looked for along a long PATH) leaves the run no time. Its child,
// quick as it is, is ended at once and nothing is read; without that the
// run would last the start and the whole limit after it, and would have
// let this child run to its end.
TEST(ThreadedHosts, RunLimitCountsFromTheCall) {
    kivtest::allowSeconds(60);
    const std::string child = kivtest::childPath();
    const std::string directory = child.substr(0, child.rfind('/'));
    const std::string name = child.substr(child.rfind('/') + 1);
    // Well over the limit below, on an idle machine too (see above).
    const int entries = 1000000;
    std::string path;
    path.reserve(static_cast<std::size_t>(entries) * 3 + directory.size());
    for (int i = 0; i < entries; ++i) path += "/-:";
    path += directory;
    constexpr int kLimit = 200;

    kiv_process *p = kiv_process_create(name.c_str(), "write", "6f6b", "exit", "3", nullptr);
    const char *const environment[] = {"KIV=1", nullptr};
    ASSERT_EQ(kiv_process_setEnvironment(p, environment), 1);
    kiv_process_capture output{nullptr, 0};
    int ran = -1;
    long took = -1;
    {
        HostPath host(path);
        const Clock::time_point begin = Clock::now();
        ran = kiv_process_run(p, KIV_PROCESS_BINARY, nullptr, 0, kLimit, &output, nullptr);
        took = msSince(begin);
    }
    RecordProperty("run_ms", static_cast<int>(took));
    ASSERT_GT(took, kLimit) << "the start was not slower than the limit";
    EXPECT_EQ(ran, 0) << "the limit of " << kLimit << " ms passed in a start of about " << took << " ms";
    EXPECT_EQ(std::string(output.data != nullptr ? output.data : "", output.size), "");
    int code = -1;
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
    // 256: ended by the run; its own only where it ran to its end in the
    // moment between the start and the run's stop.
    EXPECT_TRUE(code == 256 || code == 3) << code;
    kiv_process_freeCapture(&output);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// In a process forked from the host: a start through pipes, its output
// and its code. Exit status 0 when all were right.
[[noreturn]] void startInForkedProcess() {
    kiv_process *p = kivtest::childRecord({"write", "6869", "exit", "7"});
    int status = 1;
    if (kiv_process_start(p, 3) == 1) {
        char buf[8];
        const int got = kiv_process_receive(p, buf, sizeof buf);
        int code = -1;
        if (got == 2 && std::memcmp(buf, "hi", 2) == 0 && kiv_process_wait(p, -1) == 1 &&
            kiv_process_getExitCode(p, &code) == 1 && code == 7)
            status = 0;
    }
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    _exit(status);
}

// A host forks (plainly: a runtime, a crash reporter) while its other
// threads are inside starts. Every forked process can start a child of its
// own: none finds a lock of the library held by a thread it does not have.
TEST(ThreadedHosts, ForkedProcessStartsWhileOtherThreadsStart) {
    kivtest::allowSeconds(60);
    constexpr int kForks = 100;
    std::atomic<bool> done{false};
    std::vector<std::thread> starters;
    for (int i = 0; i < 3; ++i) {
        starters.emplace_back([&] {
            while (!done) {
                kiv_process *p = kivtest::childRecord({"exit", "0"});
                kiv_process_start(p, 3);
                kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
            }
        });
    }
    std::vector<pid_t> forked;
    for (int i = 0; i < kForks; ++i) {
        const pid_t pid = fork();
        if (pid == 0) startInForkedProcess();
        if (pid > 0) forked.push_back(pid);
        kivtest::sleepMs(1 + i % 3);
    }
    done = true;

    // Each has had time enough to start its child; those still running hang.
    int failed = 0;
    int hung = 0;
    const Clock::time_point begin = Clock::now();
    for (pid_t pid : forked) {
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && msSince(begin) < 10000) kivtest::sleepMs(5);
        if (reaped == 0) {
            ++hung;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    // Only now: a forked process holds copies of the pipes of the starts
    // that were under way, until it ends.
    for (std::thread &t : starters) t.join();
    EXPECT_EQ(forked.size(), static_cast<std::size_t>(kForks));
    EXPECT_EQ(hung, 0) << "of " << forked.size() << " forked processes, " << hung << " hang in their start";
    EXPECT_EQ(failed, 0);
}

// Waits up to ms for the forked process; its exit status, or -1 when it
// still ran (it is ended then).
int statusWithin(pid_t pid, int ms) {
    const Clock::time_point begin = Clock::now();
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && msSince(begin) < ms) kivtest::sleepMs(5);
    if (reaped == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// A forked process that closes a record while, in the host, another thread
// was receiving on it (as a forked process that runs the host's exit
// handlers does): the receive's hold on the descriptor belongs to a thread
// the forked process does not have, and must not keep its close waiting.
TEST(ThreadedHosts, ForkedProcessClosesWhatAnotherThreadReceivedOn) {
    kiv_process *p = kivtest::childRecord({"pause", "3000"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    std::thread receiver([&] {
        char buf[16];
        kiv_process_receive(p, buf, sizeof buf);
    });
    kivtest::sleepMs(50);  // the receive waits on the pipe by now
    const pid_t pid = fork();
    if (pid == 0) {
        kiv_process_closeFrom(p);
        kiv_process_closeTo(p);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(statusWithin(pid, 5000), 0) << "the forked process hangs in its close";
    kiv_process_closeFrom(p);
    receiver.join();
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// A forked process that closes a direction of a copied record while, in the
// host, another thread is inside a transfer on it (a send waiting on a full
// pipe, a receive waiting for data). That transfer is the host's: in the
// forked process nothing is inside the direction, so its close gives the
// descriptor back at once, and the child sees the end of its pipe when the
// host closes its own copy too, not when the forked process exits.
struct CopiedTransfer {
    const char *name;
    std::vector<std::string> child;  // pauses, so that the transfer waits
    void (*transfer)(kiv_process *p);
    void (*close)(kiv_process *p);
};

const CopiedTransfer kCopiedTransfers[] = {
    // Its input ends only once no process holds the To pipe: it drains it
    // to the end, then exits.
    {"send",
     {"pause", "300", "drain", "exit", "0"},
     [](kiv_process *p) { kivtest::sendAll(p, std::string(1 << 20, 'x')); },
     kiv_process_closeTo},
    // It writes without end once no process reads the From pipe: SIGPIPE.
    {"receive",
     {"pause", "300", "produce", "100000000", "none", "exit", "0"},
     [](kiv_process *p) {
         char buf[16];
         kiv_process_receive(p, buf, sizeof buf);
     },
     kiv_process_closeFrom},
};

TEST(ThreadedHosts, ForkedProcessClosesADirectionInUse) {
    kivtest::allowSeconds(30);
    for (const CopiedTransfer &c : kCopiedTransfers) {
        SCOPED_TRACE(c.name);
        kiv_process *p = kivtest::childRecord(c.child);
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
        std::thread worker([&] { c.transfer(p); });
        kivtest::sleepMs(50);  // the transfer waits on the pipe by now
        const pid_t pid = fork();
        if (pid == 0) {
            c.close(p);
            // Holds every other copy for longer than the host waits below.
            kivtest::sleepMs(8000);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        kivtest::sleepMs(100);  // the forked process has closed by now
        c.close(p);
        worker.join();
        EXPECT_EQ(kiv_process_wait(p, 5000), 1)
            << "the child's pipe stays open in the forked process after its close";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
}

}  // namespace
