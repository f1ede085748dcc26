// Many records from one thread: kiv_process_waitAny's events (output on From
// or Error, the child's end), its time-out, the records it leaves alone,
// closes and stops from other threads, and a runner that keeps eight children
// going; kiv_process_getEndHandle, which a host's own loop waits on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include "base/memory.h"
#include "elapsed.h"
#include "failing_allocations.h"
#include "kiv_process.h"
#include "test_support.h"
#include "test_watchdog.h"

using kivtest::childRecord;

namespace {

using kivtest::Clock;
using kivtest::msSince;

// Records that release themselves, so that a failed check leaves no child.
struct Records {
    std::vector<kiv_process *> list;
    ~Records() {
        for (kiv_process *p : list) kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
    kiv_process *add(const std::vector<std::string> &child, int flags) {
        kiv_process *p = childRecord(child);
        list.push_back(p);
        EXPECT_EQ(kivtest::startChild(p, flags), 1);
        return p;
    }
};

// Waits until some record has something; the events by record.
std::vector<int> waitFor(std::vector<kiv_process *> &records, int milliseconds, int *result) {
    std::vector<int> events(records.size(), -7);
    *result = kiv_process_waitAny(records.data(), static_cast<int>(records.size()), milliseconds, events.data());
    return events;
}

}  // namespace

TEST(WaitAny, BadArgumentsAndNothingToWatch) {
    int events[3] = {-7, -7, -7};
    kiv_process *none[3] = {nullptr, nullptr, nullptr};
    EXPECT_EQ(kiv_process_waitAny(nullptr, 1, 0, events), -1);
    EXPECT_EQ(kiv_process_waitAny(none, 1, 0, nullptr), -1);
    EXPECT_EQ(kiv_process_waitAny(none, -1, 0, events), -1);
    EXPECT_EQ(kiv_process_waitAny(nullptr, 0, -1, nullptr), -1) << "no record: nothing could come";
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(kiv_process_waitAny(none, 3, -1, events), -1) << "null entries only: a wait without limit would hang";
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(events[0], 0);
    EXPECT_EQ(events[2], 0);

    // Never started; then a child whose end was seen and whose directions are closed.
    kiv_process *p = childRecord({"exit", "0"});
    none[1] = p;
    events[1] = -7;
    EXPECT_EQ(kiv_process_waitAny(none, 3, -1, events), -1) << "never started";
    EXPECT_EQ(events[1], 0);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_EQ(kiv_process_wait(p, 20000), 1);
    kiv_process_closeFrom(p);
    EXPECT_EQ(kiv_process_waitAny(none, 3, -1, events), -1) << "ended and closed";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A count whose block of watches is larger than a 32-bit address space: the
// size must not wrap around into a small block that the watches overrun.
TEST(WaitAny, ACountNoMemoryCouldHold) {
    if (sizeof(void *) != 4) GTEST_SKIP() << "the size cannot wrap around on a 64-bit host";
    constexpr std::size_t kCount = 40000000;  // about 108 bytes of watches each: past 4 GiB
    std::vector<kiv_process *> records(kCount, nullptr);
    std::vector<int> events(kCount, -7);
    EXPECT_EQ(kiv_process_waitAny(records.data(), static_cast<int>(kCount), 0, events.data()), -1);
    EXPECT_EQ(events.front(), 0);
    EXPECT_EQ(events.back(), 0);
}

// More records than a wait keeps on the stack: its bookkeeping (the watches
// of the records, and on Linux the poll set of their items) is one block of
// the heap each. Where one cannot be had the call fails alone: -1 with
// ENOMEM, no events, the records as they were, no block left behind; the
// watches leave their gates either way, so the records' release leaves
// nothing open. (Under Wine a thread handle that no call of the library
// makes shows up after these waits, so the host's state is compared on
// Linux only.)
TEST(WaitAny, MoreRecordsThanTheStackHoldsWhenMemoryRunsOut) {
    constexpr int kCount = 12;
    const kivtest::HostState before;
    auto records = std::make_unique<Records>();
    for (int i = 0; i < kCount; ++i) records->add({"drain"}, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM);
    const long blocks = kiv::os::testing::liveBlocks();
    const long failed = kivtest::failEachAllocationInTurn([&](long n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        std::vector<int> events(kCount, -7);
        errno = 0;
        const int result = kivtest::withAllocationFailing(
            n, [&] { return kiv_process_waitAny(records->list.data(), kCount, 0, events.data()); });
        EXPECT_EQ(kiv::os::testing::liveBlocks(), blocks);
        if (result == 0) return true;  // the time is up: nothing has anything
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(events, std::vector<int>(kCount, 0));
        for (kiv_process *p : records->list) EXPECT_EQ(kiv_process_isAlive(p), 1);
        return false;
    });
    EXPECT_GE(failed, 1);
    records.reset();
#ifndef _WIN32
    kivtest::expectNothingLeft(before);
#endif
}

// Each kind of event, on a record among others that have nothing: which bits,
// which record, and what the record is afterwards.
TEST(WaitAny, EachKindOfEvent) {
    struct Case {
        const char *name;
        std::vector<std::string> child;
        int flags;
        int events;  // what the wait answers for it
    };
    const std::vector<Case> cases{
        {"output", {"pause", "100", "write", "6f6b", "pause", "60000"}, KIV_PROCESS_PIPE_FROM, KIV_PROCESS_PIPE_FROM},
        {"errors", {"pause", "100", "err", "6f6b", "pause", "60000"}, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR,
         KIV_PROCESS_PIPE_ERROR},
        {"the end, no pipes", {"pause", "100", "exit", "3"}, 0, KIV_PROCESS_ENDED},
        {"the end, with its input only", {"pause", "100", "exit", "3"}, KIV_PROCESS_PIPE_TO, KIV_PROCESS_ENDED},
    };
    for (const Case &c : cases) {
        for (int position : {0, 1, 9}) {  // beside 9 idle records: beyond what fits without an allocation
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(position));
            Records records;
            std::vector<kiv_process *> watched;
            for (int i = 0; i < 10; ++i)
                watched.push_back(i == position ? records.add(c.child, c.flags)
                                                : records.add({"pause", "60000"}, KIV_PROCESS_PIPE_FROM));
            int result = 0;
            std::vector<int> events = waitFor(watched, 20000, &result);
            ASSERT_EQ(result, 1);
            for (int i = 0; i < 10; ++i) EXPECT_EQ(events[i], i == position ? c.events : 0) << i;
            kiv_process *p = watched[position];
            if ((c.events & KIV_PROCESS_ENDED) != 0) {
                int code = 0;
                EXPECT_EQ(kiv_process_isAlive(p), 0);
                ASSERT_EQ(kiv_process_getExitCode(p, &code), 1) << "the end was seen";
                EXPECT_EQ(code, 3);
                // Reported once: afterwards the record has nothing to watch.
                std::vector<kiv_process *> alone{p};
                EXPECT_EQ(kiv_process_waitAny(alone.data(), 1, 0, events.data()), -1);
            } else {
                EXPECT_EQ(kiv_process_isAlive(p), 1) << "output does not end the child";
                char buffer[8];
                const int got = (c.events & KIV_PROCESS_PIPE_ERROR) != 0 ? kiv_process_receiveError(p, buffer, 8)
                                                                         : kiv_process_receive(p, buffer, 8);
                EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "ok");
            }
        }
    }
}

// A child that writes and ends: its data, its end and its last output are
// all reported, in whichever waits they come, and nothing is lost.
TEST(WaitAny, OutputThenTheEndOfTheSameChild) {
    Records records;
    std::vector<kiv_process *> watched{records.add({"write", "6c617374", "exit", "9"}, KIV_PROCESS_PIPE_FROM)};
    std::string received;
    bool ended = false;
    bool endOfData = false;
    for (int round = 0; round < 20 && !(ended && endOfData); ++round) {
        int result = 0;
        const std::vector<int> events = waitFor(watched, 20000, &result);
        ASSERT_EQ(result, 1);
        if ((events[0] & KIV_PROCESS_ENDED) != 0) {
            EXPECT_FALSE(ended) << "the end is reported once";
            ended = true;
        }
        if ((events[0] & KIV_PROCESS_PIPE_FROM) != 0) {
            char buffer[64];
            const int got = kiv_process_receive(watched[0], buffer, sizeof buffer);
            ASSERT_GE(got, 0);
            if (got == 0) {
                endOfData = true;
                kiv_process_closeFrom(watched[0]);  // at its end it would stay ready
            }
            received.append(buffer, static_cast<size_t>(got));
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(endOfData);
    EXPECT_EQ(received, "last");
    int code = 0;
    ASSERT_EQ(kiv_process_getExitCode(watched[0], &code), 1);
    EXPECT_EQ(code, 9);
}

// A byte held back after a CR counts as output, as for waitOutput.
TEST(WaitAny, AHeldByteCountsAsOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "the runtime keeps that byte itself and delivers it only with more data (waitOutput says so)";
#else
    Records records;
    std::vector<kiv_process *> watched{records.add({"write", "610d62", "pause", "60000"}, KIV_PROCESS_PIPE_FROM)};
    int result = 0;
    waitFor(watched, 20000, &result);
    ASSERT_EQ(result, 1);
    char buffer[2];
    ASSERT_EQ(kiv_process_receive(watched[0], buffer, 2), 2);
    const std::vector<int> events = waitFor(watched, 0, &result);
    EXPECT_EQ(result, 1) << "the held byte";
    EXPECT_EQ(events[0], KIV_PROCESS_PIPE_FROM);
#endif
}

// Nothing comes: 0, never before the time is up, and every record as it was.
TEST(WaitAny, TimeOut) {
    Records records;
    std::vector<kiv_process *> watched{records.add({"pause", "60000"}, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR),
                                       records.add({"pause", "60000"}, 0), nullptr};
    for (int limit : {0, 100, 300}) {
        SCOPED_TRACE(limit);
        const Clock::time_point start = Clock::now();
        int result = -7;
        const std::vector<int> events = waitFor(watched, limit, &result);
        EXPECT_EQ(result, 0);
        EXPECT_GE(msSince(start), limit);
        EXPECT_LT(msSince(start), limit + 5000);
        EXPECT_EQ(events, std::vector<int>(3, 0));
    }
    EXPECT_EQ(kiv_process_isAlive(watched[0]), 1);
    EXPECT_EQ(kiv_process_isAlive(watched[1]), 1);
}

// A watchdog's close or stop ends a wait without limit, on the record it
// touches: a closed direction reports (a receive answers at once), a stop
// reports the end, also when it leaves the child running and the record has
// no direction through which it could wake the wait.
TEST(WaitAny, ACloseOrStopFromAnotherThreadEndsTheWait) {
    kivtest::allowSeconds(120);
    struct Case {
        const char *name;
        int flags;
        void (*act)(kiv_process *);
        int events;
    };
    const std::vector<Case> cases{
        {"closeFrom", KIV_PROCESS_PIPE_FROM, [](kiv_process *p) { kiv_process_closeFrom(p); }, KIV_PROCESS_PIPE_FROM},
        {"closeError", KIV_PROCESS_PIPE_ERROR, [](kiv_process *p) { kiv_process_closeError(p); },
         KIV_PROCESS_PIPE_ERROR},
        {"terminating stop, no pipes", 0, [](kiv_process *p) { kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE); },
         KIV_PROCESS_ENDED},
        {"stop leaving it running, no pipes", 0, [](kiv_process *p) { kiv_process_stop(p, 2); }, KIV_PROCESS_ENDED},
        {"stop leaving it running, input only", KIV_PROCESS_PIPE_TO, [](kiv_process *p) { kiv_process_stop(p, 2); },
         KIV_PROCESS_ENDED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        std::vector<kiv_process *> watched{records.add({"pause", "60000"}, KIV_PROCESS_PIPE_FROM),
                                           records.add({"pause", "5000"}, c.flags)};
        const int pid = kiv_process_getPid(watched[1]);
        std::thread watchdog([&] {
            kivtest::sleepMs(200);
            c.act(watched[1]);
        });
        const Clock::time_point start = Clock::now();
        int result = 0;
        const std::vector<int> events = waitFor(watched, -1, &result);
        watchdog.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(events[0], 0);
        EXPECT_EQ(events[1], c.events);
        EXPECT_LT(msSince(start), 4000) << "woken by the watchdog, not by the child's end";
        // A child left running is ended here, so that no later test finds it.
        int code = 0;
        if (kiv_process_getExitCode(watched[1], &code) == 0) kivtest::killProcess(pid);
    }
}

// The handle a host's own loop waits on: ready once the child has ended,
// valid while the record holds the child.
TEST(WaitAny, EndHandleForTheHostsOwnLoop) {
#ifdef _WIN32
    const intptr_t none = 0;
#else
    const intptr_t none = -1;
#endif
    EXPECT_EQ(kiv_process_getEndHandle(nullptr), none);
    kiv_process *p = childRecord({"pause", "300", "exit", "4"});
    EXPECT_EQ(kiv_process_getEndHandle(p), none) << "never started";
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    const intptr_t handle = kiv_process_getEndHandle(p);
    ASSERT_NE(handle, none);
    EXPECT_EQ(kiv_process_getEndHandle(p), handle);
#ifdef _WIN32
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
#else
    pollfd ended{static_cast<int>(handle), POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 0), 0) << "running";
    EXPECT_EQ(poll(&ended, 1, 20000), 1);
#endif
    EXPECT_EQ(kiv_process_wait(p, 0), 1);
    EXPECT_EQ(kiv_process_getEndHandle(p), none) << "the end was seen";
    int code = 0;
    ASSERT_EQ(kiv_process_getExitCode(p, &code), 1);
    EXPECT_EQ(code, 4);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The host the call is for: 200 jobs, eight running at a time, from one
// thread; each job's output captured whole and its end noticed.
TEST(WaitAny, RunnerOfTwoHundredEightAtATime) {
    kivtest::allowSeconds(120);
    constexpr int kJobs = 200;
    constexpr int kRunning = 8;
    const kivtest::HostState before;
    struct Slot {
        kiv_process *p = nullptr;
        int job = -1;
        std::string output;
        bool ended = false;
        bool outputEnded = false;
    };
    std::vector<Slot> slots(kRunning);
    std::map<int, std::string> outputs;
    std::map<int, int> codes;
    int next = 0;
    int done = 0;
    int waits = 0;
    const auto startNext = [&](Slot &slot) {
        slot = Slot{};
        if (next == kJobs) return;
        slot.job = next++;
        const std::string line = "job " + std::to_string(slot.job) + "\n";
        // Some write at once, some after a moment; every one ends with a code of its own.
        slot.p = childRecord({"pause", std::to_string(slot.job % 3 * 20), "write", kivtest::hex(line), "exit",
                              std::to_string(slot.job % 100)});
        ASSERT_EQ(kivtest::startChild(slot.p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
    };
    for (Slot &slot : slots) startNext(slot);
    std::vector<kiv_process *> records(kRunning);
    std::vector<int> events(kRunning);
    while (done < kJobs) {
        for (int i = 0; i < kRunning; ++i) records[i] = slots[i].p;
        const int result = kiv_process_waitAny(records.data(), kRunning, 30000, events.data());
        ++waits;
        ASSERT_GT(result, 0) << "nothing within 30 s, " << done << " jobs done";
        for (int i = 0; i < kRunning; ++i) {
            Slot &slot = slots[i];
            if ((events[i] & KIV_PROCESS_PIPE_FROM) != 0) {
                char buffer[256];
                const int got = kiv_process_receive(slot.p, buffer, sizeof buffer);
                ASSERT_GE(got, 0);
                if (got == 0) {
                    // At its end a direction stays ready: closed, it is watched no more.
                    kiv_process_closeFrom(slot.p);
                    slot.outputEnded = true;
                }
                slot.output.append(buffer, static_cast<size_t>(got));
            }
            if ((events[i] & KIV_PROCESS_ENDED) != 0) {
                ASSERT_FALSE(slot.ended) << "job " << slot.job << ": the end twice";
                slot.ended = true;
            }
            if (slot.p != nullptr && slot.ended && slot.outputEnded) {
                int code = -1;
                ASSERT_EQ(kiv_process_getExitCode(slot.p, &code), 1);
                outputs[slot.job] = slot.output;
                codes[slot.job] = code;
                kiv_process_release(slot.p, KIV_PROCESS_STOP_WAIT);
                ++done;
                startNext(slot);
            }
        }
    }
    ASSERT_EQ(outputs.size(), static_cast<size_t>(kJobs));
    for (int job = 0; job < kJobs; ++job) {
        EXPECT_EQ(outputs[job], "job " + std::to_string(job) + "\n");
        EXPECT_EQ(codes[job], job % 100);
    }
    // Each job costs a few waits (its output, the end of its output, its
    // end), not a spin on a direction at its end.
    EXPECT_LE(waits, 4 * kJobs);
    kivtest::expectNothingLeft(before);
}

// Not a timed test: the latency of each kind of event, printed for the
// record (the suite never fails on a time). A byte sent to an echoing child
// comes back as output; the end of its input ends it.
TEST(WaitAny, LatencyPerEventPrinted) {
    constexpr int kRounds = 50;
    Records records;
    std::vector<kiv_process *> watched;
    for (int i = 0; i < 8; ++i) watched.push_back(records.add({"echo"}, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY));
    std::vector<double> output;
    std::vector<double> ended;
    for (int round = 0; round < kRounds; ++round) {
        kiv_process *p = watched[static_cast<size_t>(round % 8)];
        const Clock::time_point sent = Clock::now();
        ASSERT_EQ(kiv_process_send(p, "x", 1), 1);
        int result = 0;
        std::vector<int> events = waitFor(watched, 20000, &result);
        output.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ASSERT_EQ(events[static_cast<size_t>(round % 8)], KIV_PROCESS_PIPE_FROM);
        char c = 0;
        ASSERT_EQ(kiv_process_receive(p, &c, 1), 1);
    }
    for (size_t i = 0; i < watched.size(); ++i) {
        const Clock::time_point closed = Clock::now();
        kiv_process_closeTo(watched[i]);
        for (;;) {
            int result = 0;
            std::vector<int> events = waitFor(watched, 20000, &result);
            ASSERT_GT(result, 0);
            if ((events[i] & KIV_PROCESS_ENDED) != 0) break;
            if ((events[i] & KIV_PROCESS_PIPE_FROM) != 0) {
                char c = 0;
                if (kiv_process_receive(watched[i], &c, 1) == 0) kiv_process_closeFrom(watched[i]);
            }
        }
        ended.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
    }
    const auto report = [](const char *what, std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        std::printf("waitAny latency, %s (n=%zu): median %.3f ms, 90th %.3f ms, max %.3f ms\n", what, ms.size(),
                    ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
    };
    report("output: send to an echoing child until waitAny reports it", output);
    report("end: close its input until waitAny reports its end", ended);
}
