// The watchdog contract: while workers are inside transfers and lifetime
// calls on a record, another thread closes its directions or stops it, and
// yet another starts a new child at once. No worker ever touches the new
// child's pipe, no call uses a freed process handle, and a worker inside the
// From stream is woken like one inside receive.
//
// The races are hammered: KIV_HAMMER=N runs N times the default cycles, to
// measure how often a fault shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

namespace {

int cycles(int base) {
    const char *factor = std::getenv("KIV_HAMMER");
    const int n = factor != nullptr ? std::atoi(factor) : 1;
    return base * (n > 0 ? n : 1);
}

// More workers than cores, all on one direction: most of them wait for the
// direction's turn with the descriptor in hand, which is where a close and a
// start in other threads could slip under them.
constexpr int kWorkers = 6;

struct CrossCase {
    const char *name;
    bool sending;
    bool stream;  // the direction has a stream, so the close goes through it
    bool stop;    // the watchdog stops (TERMINATE) rather than closes both
};

// A worker is inside receive (or send) on R1 when a watchdog closes R1's
// directions and at once starts R2: its pipes take the numbers just given
// back. Nothing of R2's child may reach a worker of R1, and nothing of a
// worker of R1 may reach R2's child.
TEST(Watchdog, TransferNeverReachesTheNextStartsPipe) {
    // A stop gives back the process handle too, so R2's start reuses R1's
    // numbers; after closes alone it mostly takes others.
    const std::vector<CrossCase> cases{
        {"receive, stop", false, false, true}, {"receive with a stream, stop", false, true, true},
        {"send, stop", true, false, true}, {"send with a stream, stop", true, true, true},
        {"receive, close both", false, false, false}, {"send with a stream, close both", true, true, false},
    };
    const int rounds = cycles(40);
    for (const CrossCase &c : cases) {
        SCOPED_TRACE(c.name);
        int crossed = 0, reused = 0;
        const auto began = std::chrono::steady_clock::now();
        for (int round = 0; round < rounds; ++round) {
            // R1 floods its worker with 'x', or takes whatever it is sent.
            kiv_process *r1 = c.sending ? kivtest::childRecord({"drain"})
                                        : kivtest::childRecord({"produce", "1000000000", "none"});
            ASSERT_EQ(kivtest::startChild(r1, 3), 1);
            const int oldFd = c.sending ? kiv_process_getToFd(r1) : kiv_process_getFromFd(r1);
            if (c.stream) {
                ASSERT_NE(c.sending ? kiv_process_getToFile(r1) : kiv_process_getFromFile(r1), nullptr);
            }
            std::atomic<int> foreign{0};
            std::vector<std::thread> workers;
            for (int w = 0; w < kWorkers; ++w)
                workers.emplace_back([&] {
                    for (;;) {
                        char byte = 'y';
                        if (c.sending) {
                            if (kiv_process_send(r1, &byte, 1) <= 0) return;
                        } else {
                            if (kiv_process_receive(r1, &byte, 1) <= 0) return;
                            if (byte != 'x') ++foreign;
                        }
                    }
                });
            kivtest::sleepMs(1);
            if (c.stop) {
                kiv_process_stop(r1, KIV_PROCESS_STOP_TERMINATE);
            } else {
                kiv_process_closeTo(r1);
                kiv_process_closeFrom(r1);
            }
            // R2 writes 'Z's and counts what it is sent.
            kiv_process *r2 = kivtest::childRecord({"write", "5a5a5a5a5a5a5a5a", "count"});
            ASSERT_EQ(kivtest::startChild(r2, 3), 1);
            if (kiv_process_getToFd(r2) == oldFd || kiv_process_getFromFd(r2) == oldFd) ++reused;
            for (std::thread &t : workers) t.join();
            kiv_process_closeTo(r2);
            // Nothing taken from R2's output, nothing added to its input.
            if (foreign > 0 || kivtest::receiveAll(r2) != "ZZZZZZZZ0\n") ++crossed;
            kiv_process_release(r2, KIV_PROCESS_STOP_TERMINATE);
            kiv_process_release(r1, KIV_PROCESS_STOP_TERMINATE);
        }
        std::printf("%s: %d of %d rounds crossed; R2 got R1's number in %d (%.1f s)\n", c.name, crossed, rounds,
                    reused, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        EXPECT_EQ(crossed, 0);
    }
}

// The natural worker loop, "while (isAlive) ...", with getId and a wait that
// only looks, and a thread waiting for the end, beside a watchdog that stops
// the child, in each mode, or two watchdogs at once. Every answer is one of
// the documented ones, and nothing is used after it is freed (the sanitizer
// builds see that) or closed twice.
TEST(Watchdog, LifetimeCallsRaceStop) {
    struct Case {
        const char *name;
        int mode;
        int watchdogs;
    };
    const std::vector<Case> cases{{"terminate", KIV_PROCESS_STOP_TERMINATE, 1},
                                  {"two terminating watchdogs", KIV_PROCESS_STOP_TERMINATE, 2},
                                  {"detach", 2, 1},
                                  {"wait", KIV_PROCESS_STOP_WAIT, 1}};
    const int rounds = cycles(100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int wrong = 0;
        for (int round = 0; round < rounds; ++round) {
            // A waiting stop ends a child that reads to the end of its input.
            // A detached child is left to end by itself, soon.
            kiv_process *p = c.mode == KIV_PROCESS_STOP_WAIT ? kivtest::childRecord({"drain"})
                                                             : kivtest::childRecord({"pause", c.mode == 2 ? "30" : "60000"});
            ASSERT_EQ(kivtest::startChild(p, c.mode == KIV_PROCESS_STOP_WAIT ? 1 : 0), 1);
            const intptr_t id = kiv_process_getId(p);
            std::atomic<bool> go{false};
            std::atomic<int> bad{0};
            std::vector<std::thread> threads;
            for (int w = 0; w < 2; ++w)
                threads.emplace_back([&] {
                    while (!go) std::this_thread::yield();
                    for (int alive; (alive = kiv_process_isAlive(p)) != 0;) {
                        const intptr_t now = kiv_process_getId(p);
                        const int looked = kiv_process_wait(p, 0);
                        int code = 0;
                        if (alive != 1 || (now != 0 && now != id) || looked < -1 || looked > 1 ||
                            (looked == 1 && kiv_process_getExitCode(p, &code) != 1))
                            ++bad;
                    }
                    if (kiv_process_getId(p) != 0) ++bad;
                });
            // And one that waits for the end, without limit.
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                const int waited = kiv_process_wait(p, -1);
                if (waited != 1 && waited != -1) ++bad;
            });
            for (int w = 0; w < c.watchdogs; ++w)
                threads.emplace_back([&, w] {
                    while (!go) std::this_thread::yield();
                    std::this_thread::sleep_for(std::chrono::microseconds((round * 37 + w * 11) % 300));
                    kiv_process_stop(p, c.mode);
                });
            go = true;
            for (std::thread &t : threads) t.join();
            int code = -1;
            const bool known = kiv_process_getExitCode(p, &code) == 1;
            // A terminated child's code is the stop's; a waited one's is its own.
            const bool codeRight = c.mode == KIV_PROCESS_STOP_TERMINATE ? known && code == 256
                                   : c.mode == KIV_PROCESS_STOP_WAIT   ? known && code == 0
                                                                       : !known || code == 0;
            if (bad > 0 || kiv_process_isAlive(p) != 0 || !codeRight) ++wrong;
            kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
        }
        EXPECT_EQ(wrong, 0);
    }
    kivtest::sleepMs(100);  // the detached children have ended
}

// A worker blocked in fgets on the From stream, a child whose background
// process holds its output: a terminating stop wakes the worker as it wakes
// one in receive (the read ends at end-of-file) and does not wait for the
// background process. Where the runtime's stream cannot be woken (Windows),
// the stop waits for the worker, as the header says.
TEST(Watchdog, TerminateWakesAWorkerInTheFromStream) {
    kiv_process *p = kivtest::childRecord({"linger", "3000", "pid", "pause", "60000"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    FILE *stream = kiv_process_getFromFile(p);
    ASSERT_NE(stream, nullptr);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    std::atomic<bool> woken{false}, endOfFile{false};
    std::thread worker([&] {
        char more[64];
        // The stream is the record's, and the stop frees it: the worker
        // looks only at what the call returned.
        endOfFile = std::fgets(more, sizeof more, stream) == nullptr;
        woken = true;
    });
    kivtest::sleepMs(200);  // the worker waits in the stream by now
    const auto before = std::chrono::steady_clock::now();
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    const double tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    std::printf("stop with a worker in fgets returned in %.1f ms\n", tookMs);
    worker.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(endOfFile);
    // The background process holds the pipe for 3 s.
    if (!kivtest::underWine()) {
        EXPECT_LT(tookMs, 1500.0) << "the stop waited for the background process";
    }
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

#if !defined(_WIN32)
// A worker inside one fwrite far larger than the pipe and another inside a
// send, both waiting on a child that reads nothing, while a watchdog closes
// the direction: the close wakes both, fwrite reports the bytes that went
// in, and the close does not wait to write out what the stream still holds.
// If they were not woken, the child is killed after a few seconds so that
// the test ends. (With no send waiting, the close waits for the stream, as
// the header says.)
TEST(Watchdog, CloseWakesAWorkerInsideALargeStreamWrite) {
    kiv_process *p = kivtest::childRecord({"pause", "30000"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    FILE *stream = kiv_process_getToFile(p);
    ASSERT_NE(stream, nullptr);
    std::string big;
    while (big.size() < (8u << 20)) big += std::string(79, 'x') + "\n";
    std::atomic<int> returned{0};
    size_t put = 0;
    int sent = 0;
    std::thread writer([&] {
        put = std::fwrite(big.data(), 1, big.size(), stream);
        ++returned;
    });
    // The sender must find the pipe full, or its byte goes in at once: on a
    // loaded machine the writer may take longer than any fixed sleep.
    const int toFd = kiv_process_getToFd(p);
    ASSERT_TRUE(kivtest::eventually([&] {
        pollfd room{toFd, POLLOUT, 0};
        return poll(&room, 1, 0) == 0;
    }, 5000)) << "the writer never filled the pipe";
    std::thread sender([&] {
        sent = kiv_process_send(p, "y", 1);
        ++returned;
    });
    kivtest::sleepMs(50);
    EXPECT_EQ(returned, 0);
    const auto before = std::chrono::steady_clock::now();
    std::thread watchdog([&] { kiv_process_closeTo(p); });
    const bool woken = kivtest::eventually([&] { return returned == 2; }, 3000);
    EXPECT_TRUE(woken) << "the close did not wake the workers";
    if (!woken) kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    writer.join();
    sender.join();
    watchdog.join();
    const double tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LT(put, big.size());
    EXPECT_EQ(sent, -1);
    EXPECT_LT(tookMs, 3000.0) << "the close waited for the child";
    EXPECT_EQ(kiv_process_getToFile(p), nullptr);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}
#endif

// fileno() of each stream is the direction's descriptor, on every platform,
// and the descriptor is the pipe (what a host may fstat or poll).
TEST(Watchdog, StreamsReportTheirDirectionsDescriptor) {
    kiv_process *p = kivtest::childRecord({"echo"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    FILE *to = kiv_process_getToFile(p);
    FILE *from = kiv_process_getFromFile(p);
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(fileno(to), kiv_process_getToFd(p));
    EXPECT_EQ(fileno(from), kiv_process_getFromFd(p));
#ifndef _WIN32
    struct stat info;
    ASSERT_EQ(fstat(fileno(from), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
#endif
    // Text mode still holds through the streams.
    std::fputs("a\nb\n", to);
    kiv_process_closeTo(p);
    char line[16];
    ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
    EXPECT_STREQ(line, "a\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace
