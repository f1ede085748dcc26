// The library used the way application hosts use it: poll until the child
// has gone and then read the rest, release in any state, start a record
// again, run out of memory, and stop a child from a watchdog thread while
// other threads wait on its pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

#include "failing_allocations.h"
#include "kiv_process.h"
#include "os/os.h"
#include "test_support.h"
#include "test_watchdog.h"

using kivtest::childRecord;

// A sanitizer's allocator keeps freed memory back for a while, so resident
// memory says nothing about leaks there (its own leak check does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_ALLOCATOR_HOLDS_FREED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_ALLOCATOR_HOLDS_FREED 1
#endif
#endif

namespace {

// Resident memory in KiB (Linux; 0 elsewhere).
long residentKiB() {
#ifdef _WIN32
    return 0;
#else
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

void pollUntilEnded(kiv_process *p) {
    ASSERT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }, 20000));
}

// The natural host loop: read to the end, poll until the child has gone,
// release. Nothing of the record may stay behind.
TEST(RealHosts, PollThenReleaseLeavesNothing) {
    kivtest::allowSeconds(60);
    const int cycles = kivtest::underWine() ? 50 : 1000;
    {  // whatever the runtime makes once is counted before
        kiv_process *warm = childRecord({"write", "6869"});
        ASSERT_EQ(kivtest::startChild(warm, 3), 1);
        kivtest::receiveAll(warm);
        pollUntilEnded(warm);
        kiv_process_release(warm, KIV_PROCESS_STOP_WAIT);
    }
    const kivtest::HostState before;
    const long rssBefore = residentKiB();
    for (int i = 0; i < cycles; ++i) {
        kiv_process *p = childRecord({"write", "6869"});
        ASSERT_EQ(kivtest::startChild(p, 3), 1);
        if (i % 3 == 0) {
            ASSERT_NE(kiv_process_getToFile(p), nullptr);  // a stream too, now and then
        }
        ASSERT_EQ(kivtest::receiveAll(p), "hi");
        pollUntilEnded(p);
        kiv_process_release(p, i % 2 == 0 ? KIV_PROCESS_STOP_WAIT : KIV_PROCESS_STOP_TERMINATE);
    }
    const long rssAfter = residentKiB();
    std::printf("%d cycles of start, receive to 0, poll isAlive, release: descriptors %d before, %d after; "
                "RSS %ld KiB before, %ld KiB after\n",
                cycles, before.descriptorCount, kivtest::openDescriptorCount(), rssBefore, rssAfter);
    kivtest::expectNothingLeft(before);
#ifndef KIV_ALLOCATOR_HOLDS_FREED
    EXPECT_LT(rssAfter - rssBefore, 1024) << "resident memory grew";
#endif
}

// A thousand lives that use every operation beyond the first fifteen: a
// directory and an environment of the child's own, standard error into
// From, waits with and without a time limit, exit codes seen by wait, by
// isAlive and by a terminating stop. Nothing of any of them may stay.
TEST(RealHosts, ThousandCyclesOfDirectoryEnvironmentErrorWaitAndCodeLeaveNothing) {
    kivtest::allowSeconds(60);
    const int cycles = kivtest::underWine() ? 50 : 1000;
    const std::string directory = std::filesystem::temp_directory_path().string();
    const char *environment[] = {"KIV_CYCLE=1", "KIV_OTHER=two words", nullptr};
    auto cycle = [&](int i) {
        const int exitCode = i % 4;
        const bool terminated = i % 5 == 0;
        kiv_process *p = childRecord(terminated ? std::vector<std::string>{"write", "6f75740a", "pause", "60000"}
                                                : std::vector<std::string>{"cwd", "environ", "err", "6572720a",
                                                                           "exit", std::to_string(exitCode)});
        ASSERT_EQ(kiv_process_setDirectory(p, directory.c_str()), 1);
        ASSERT_EQ(kiv_process_setEnvironment(p, environment), 1);
        ASSERT_EQ(kivtest::startChild(p, 3 | KIV_PROCESS_ERROR_TO_FROM), 1);
        int code = -1;
        if (terminated) {
            ASSERT_EQ(kivtest::receiveLine(p), "out\n");
            ASSERT_EQ(kiv_process_wait(p, 0), 0);
            kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
            ASSERT_EQ(kiv_process_getExitCode(p, &code), 1);
            ASSERT_EQ(code, 256);
        } else {
            // The directory, the variables (with, on Windows, those the
            // system adds), the error line.
            const std::vector<std::string> report = kivtest::lines(kivtest::receiveAll(p));
            ASSERT_GE(report.size(), 4u);
            ASSERT_NE(std::find(report.begin(), report.end(), kivtest::hex("KIV_CYCLE=1")), report.end());
            ASSERT_EQ(report.back(), "err");
            if (i % 2 == 0) {
                ASSERT_EQ(kiv_process_wait(p, i % 4 == 0 ? -1 : 60000), 1);
            } else {
                pollUntilEnded(p);
            }
            ASSERT_EQ(kiv_process_getExitCode(p, &code), 1);
            ASSERT_EQ(code, exitCode);
        }
        kiv_process_release(p, i % 3 == 0 ? KIV_PROCESS_STOP_TERMINATE : KIV_PROCESS_STOP_WAIT);
    };
    cycle(1);  // whatever the runtime makes once is counted before
    const kivtest::HostState before;
    const long rssBefore = residentKiB();
    const long blocksBefore = kiv::os::testing::liveBlocks();
    for (int i = 0; i < cycles; ++i) {
        cycle(i);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // A terminated child that takes longer than the stop's grace to die (a
    // loaded machine) is reaped by a later call of the library, with the
    // block that remembers it: give it that later call, for a while.
    for (int settle = 0; settle < 200 && (kiv::os::testing::liveBlocks() != blocksBefore || kivtest::runningChildren() != 0);
         ++settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cycle(1);
        if (::testing::Test::HasFatalFailure()) return;
    }
    const long rssAfter = residentKiB();
    const long blocksAfter = kiv::os::testing::liveBlocks();
    std::printf("%d cycles of directory, environment, error into From, wait, exit code: descriptors %d before, "
                "%d after; children %d after; library heap blocks %ld before, %ld after; RSS %ld KiB before, "
                "%ld KiB after\n",
                cycles, before.descriptorCount, kivtest::openDescriptorCount(), kivtest::runningChildren(), blocksBefore, blocksAfter,
                rssBefore, rssAfter);
    kivtest::expectNothingLeft(before);
    EXPECT_EQ(blocksAfter, blocksBefore) << "the library's own heap blocks";
#ifndef KIV_ALLOCATOR_HOLDS_FREED
    EXPECT_LT(rssAfter - rssBefore, 1024) << "resident memory grew";
#endif
}

TEST(RealHosts, ChildsLastOutputIsReadAfterItsEnd) {
    kiv_process *p = childRecord({"write", "6c6173740d0a776f726473", "exit", "0"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    pollUntilEnded(p);
    // Not alive: the getters answer nothing, but the directions still exist.
    EXPECT_EQ(kiv_process_getFromFd(p), 0);
    EXPECT_EQ(kiv_process_getToFd(p), 0);
    EXPECT_EQ(kiv_process_getFromFile(p), nullptr);
    EXPECT_EQ(kiv_process_getToFile(p), nullptr);
    EXPECT_EQ(kivtest::receiveAll(p), "last\nwords");
    char c = 0;
    EXPECT_EQ(kiv_process_receive(p, &c, 1), 0) << "the end stays the end";
    EXPECT_EQ(kiv_process_send(p, "late\n", 5), -1) << "the child has gone";
    kiv_process_closeFrom(p);
    EXPECT_EQ(kiv_process_receive(p, &c, 1), -1) << "a closed direction";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(RealHosts, StartAgainClosesTheEarlierRunsDirections) {
    const int baseline = kivtest::openDescriptorCount();
    kiv_process *p = childRecord({"exit", "0"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    pollUntilEnded(p);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(kiv_process_getToFd(p), 0) << "the earlier run's To is not handed out";
    EXPECT_EQ(p->toFd, 0);
    EXPECT_EQ(kiv_process_send(p, "x", 1), -1);
    EXPECT_EQ(kivtest::openDescriptorCount(), baseline + 2) << "the From direction and the child's handle";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Streams over the descriptors wait for the child like send and receive do,
// whatever mode the descriptor underneath is in.
TEST(RealHosts, StreamsWaitForTheChild) {
    kiv_process *p = childRecord({"pause", "200", "write", "68690d0a", "echo"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    FILE *from = kiv_process_getFromFile(p);
    FILE *to = kiv_process_getToFile(p);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    char line[16] = {0};
    ASSERT_NE(fgets(line, sizeof line, from), nullptr) << "the read waited for the child";
    EXPECT_STREQ(line, "hi\n");
    std::string big(200000, 'z');
    big += "\n";
    std::thread writer([&] {
        EXPECT_EQ(fwrite(big.data(), 1, big.size(), to), big.size());
        kiv_process_closeTo(p);
    });
    std::string back;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, from)) > 0;) back.append(buf, n);
    writer.join();
    EXPECT_EQ(back.size(), big.size());
    EXPECT_EQ(back, big);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A child that reads 300,000 bytes and ends in the middle of a 1 MiB send:
// the send answers the caller's bytes that went into the pipe, at least
// those the child took and at most a pipe-full more.
TEST(RealHosts, SendToAChildThatEndsCountsWhatWentIn) {
    struct Case {
        const char *name;
        std::string data;
    };
    std::string lines;
    while (lines.size() < (1u << 20)) lines += std::string(79, 'l') + "\n";
    lines.resize(1u << 20);
    for (const Case &c : {Case{"no LF", std::string(1u << 20, 'x')}, Case{"80-byte lines", lines}}) {
        SCOPED_TRACE(c.name);
        kiv_process *p = childRecord({"take", "300000", "exit", "0"});
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_TO), 1);
        const int sent = kiv_process_send(p, c.data.data(), static_cast<int>(c.data.size()));
#ifdef _WIN32
        // The Windows runtime's _write answers a write cut short itself
        // (Wine's with -1): only "no crash, no hang" holds there.
        (void)sent;
#else
        // In the pipe: 300,000 bytes taken, then at most its capacity (which
        // the library grows for the writes that add CRs).
        const double perByte = c.data.find('\n') == std::string::npos ? 1.0 : 81.0 / 80.0;
        const int capacity = fcntl(kiv_process_getToFd(p), F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        EXPECT_GE(sent, static_cast<int>(300000 / perByte) - 1);
        EXPECT_LE(sent, static_cast<int>((300000 + capacity) / perByte) + 1);
#endif
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// Each allocation of each operation fails in turn: the operation fails,
// leaving no child, no descriptor and no memory (the sanitizer build checks
// that), and once every allocation it makes has been failed once, it works.
TEST(RealHosts, EveryAllocationFailsCleanlyInTurn) {
    struct Operation {
        const char *name;
        std::function<bool(kiv_process *)> run;  // true when it worked
        int startFlags;                          // -1: runs on a new record
    };
    const char *vector[] = {kivtest::childPath(), "drain", nullptr};
    const std::vector<Operation> operations{
        {"createv",
         [&](kiv_process *) {
             kiv_process *r = kiv_process_createv(vector);
             kiv_process_release(r, KIV_PROCESS_STOP_WAIT);
             return r != nullptr;
         },
         -1},
        {"create",
         [&](kiv_process *) {
             kiv_process *r = kiv_process_create(vector[0], vector[1], nullptr);
             kiv_process_release(r, KIV_PROCESS_STOP_WAIT);
             return r != nullptr;
         },
         -1},
        {"start 0", [](kiv_process *p) { return kiv_process_start(p, 0) == 1; }, 0},
        {"start To", [](kiv_process *p) { return kiv_process_start(p, 1) == 1; }, 0},
        {"start From", [](kiv_process *p) { return kiv_process_start(p, 2) == 1; }, 0},
        {"start both", [](kiv_process *p) { return kiv_process_start(p, 3) == 1; }, 0},
        {"start in a directory, with an environment, error into From",
         [](kiv_process *p) {
             static const char *const environment[] = {"KIV_A=1", "KIV_B=2", nullptr};
             return kiv_process_setDirectory(p, ".") == 1 && kiv_process_setEnvironment(p, environment) == 1 &&
                    kiv_process_start(p, 3 | KIV_PROCESS_ERROR_TO_FROM) == 1;
         },
         0},
        {"start a program named from the host's directory, in another",
         [](kiv_process *) {
             const std::filesystem::path child(kivtest::childPath());
             const std::filesystem::path saved = std::filesystem::current_path();
             std::filesystem::current_path(child.parent_path());
             const std::string relative = (std::filesystem::path(".") / child.filename()).string();
             kiv_process *r = kiv_process_create(relative.c_str(), "drain", nullptr);
             const bool started = r != nullptr && kiv_process_setDirectory(r, saved.string().c_str()) == 1 &&
                                  kiv_process_start(r, 3) == 1;
             kiv_process_release(r, KIV_PROCESS_STOP_TERMINATE);
             std::filesystem::current_path(saved);
             return started;
         },
         -1},
#ifndef _WIN32  // the Windows runtime makes streams and write buffers from its own heap
        {"getFromFile", [](kiv_process *p) { return kiv_process_getFromFile(p) != nullptr; }, 3},
        {"getToFile", [](kiv_process *p) { return kiv_process_getToFile(p) != nullptr; }, 3},
        {"send with LF", [](kiv_process *p) { return kiv_process_send(p, "a\nb\n", 4) == 4; }, 3},
#endif
    };
    for (const Operation &op : operations) {
        SCOPED_TRACE(op.name);
        // One run that works, after a warm-up, counts the allocations.
        long allocations = 0;
        for (int round = 0; round < 2; ++round) {
            kiv_process *p = childRecord({"drain"});
            if (op.startFlags > 0) {
                ASSERT_EQ(kivtest::startChild(p, op.startFlags), 1);
            }
            bool worked = false;
            allocations = kivtest::allocationsOf([&] { worked = op.run(p); });
            ASSERT_TRUE(worked);
            kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
        }
        ASSERT_GT(allocations, 0);
        const kivtest::HostState before = kivtest::settledHostState();
        const long failed = kivtest::failEachAllocationInTurn(
            [&](long n) {
                kiv_process *p = childRecord({"drain"});
                const bool started = op.startFlags <= 0 || kivtest::startChild(p, op.startFlags) == 1;
                EXPECT_TRUE(started) << "allocation " << n;
                const bool worked = started && kivtest::withAllocationFailing(n, [&] { return op.run(p); });
                if (!worked && op.startFlags == 0) {
                    EXPECT_EQ(p->alive, 0);
                    // The child of the round before, terminated, may still be
                    // dying on a loaded machine.
                    EXPECT_TRUE(kivtest::eventually([] { return kivtest::runningChildren() == 0; }))
                        << "allocation " << n;
                }
                kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
                return worked;
            },
            1, allocations + 1);
        std::printf("%s: %ld allocations, each failed once\n", op.name, failed);
        EXPECT_EQ(failed, allocations) << "each allocation fails the call, and the run with none failing works";
        kivtest::expectNothingLeft(before);
    }
}

#ifndef _WIN32

// A host that poll()s the From descriptor: after a receive whose data ends
// in CR, the byte that decided that CR can be held by the library rather
// than the pipe. Receiving once more before polling gets it at once.
TEST(RealHosts, ByteHeldAfterATrailingCrComesWithTheNextReceive) {
    // "ab" CR "c", then the child waits: nothing more reaches the pipe.
    kiv_process *p = childRecord({"write", "61620d63", "pause", "3000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_TRUE(kivtest::eventually([&] { return kivtest::rawAvailable(p->fromHandle) == 4; }));
    char buf[8];
    ASSERT_EQ(kiv_process_receive(p, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\r");
    pollfd ready{kiv_process_getFromFd(p), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "the pipe is empty: the c is held";
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(kiv_process_receive(p, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// A child that ran detached costs one descriptor while it runs; once it has
// ended, any start, stop or release of the library reaps it.
TEST(RealHosts, DetachedChildIsReapedByTheNextCall) {
    enum class Next { Start, Stop, Release };
    for (const Next next : {Next::Start, Next::Stop, Next::Release}) {
        SCOPED_TRACE(next == Next::Start ? "start" : next == Next::Stop ? "stop" : "release");
        const kivtest::HostState before;
        // The record whose call comes next: running for a stop, its end seen
        // for a release (it still holds its From direction).
        kiv_process *q = childRecord({"drain"});
        if (next != Next::Start) {
            ASSERT_EQ(kivtest::startChild(q, 3), 1);
        }
        if (next == Next::Release) {
            kiv_process_closeTo(q);
            pollUntilEnded(q);
        }
        const int baseline = kivtest::openDescriptorCount();
        kiv_process *p = childRecord({"pid", "pause", "200"});
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
        const long pid = std::stol(kivtest::receiveLine(p));
        kiv_process_stop(p, 2);
        EXPECT_EQ(kivtest::openDescriptorCount(), baseline + 1) << "one descriptor while it runs";
        ASSERT_TRUE(kivtest::eventually([&] { return !kivtest::processRuns(pid); }));
        EXPECT_EQ(kivtest::zombieChildren(), 1);
        switch (next) {
        case Next::Start:
            ASSERT_EQ(kivtest::startChild(q, 3), 1);
            break;
        case Next::Stop:
            kiv_process_stop(q, KIV_PROCESS_STOP_TERMINATE);
            break;
        case Next::Release:
            kiv_process_release(q, KIV_PROCESS_STOP_WAIT);
            q = nullptr;
            break;
        }
        EXPECT_EQ(kivtest::zombieChildren(), 0);
        kiv_process_release(q, KIV_PROCESS_STOP_WAIT);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        kivtest::expectNothingLeft(before);
    }
}

// A watchdog thread closes a direction, or stops the child, while other
// threads wait on the pipes. A background process of the child holds both
// pipes, so the pipes alone would never end the waits.
TEST(RealHosts, CloseFromAnotherThreadWakesBlockedTransfers) {
    struct Case {
        const char *name;
        std::function<void(kiv_process *)> act;
        bool wakesSend, wakesReceive;
    };
    const std::vector<Case> cases{
        {"closeTo", [](kiv_process *p) { kiv_process_closeTo(p); }, true, false},
        {"closeFrom", [](kiv_process *p) { kiv_process_closeFrom(p); }, false, true},
        {"stop terminate", [](kiv_process *p) { kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE); }, true, true},
        {"stop detach", [](kiv_process *p) { kiv_process_stop(p, 2); }, true, true},
    };
    const std::string mebibyte(1u << 20, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p = childRecord({"pid", "linger", "4000", "pause", "60000"});
        ASSERT_EQ(kivtest::startChild(p, 3), 1);
        const long pid = std::stol(kivtest::receiveLine(p));
        std::atomic<int> sent{-2}, received{-2};
        std::thread sender([&] { sent = kiv_process_send(p, mebibyte.data(), static_cast<int>(mebibyte.size())); });
        std::thread receiver([&] {
            char buf[64];
            received = kiv_process_receive(p, buf, sizeof buf);
        });
        kivtest::sleepMs(200);  // both wait on their pipes by now
        const auto before = std::chrono::steady_clock::now();
        c.act(p);
        const auto took = std::chrono::steady_clock::now() - before;
        std::printf("%s with a transfer blocked each way: returned in %.2f ms\n", c.name,
                    std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LT(took, std::chrono::milliseconds(100));
        EXPECT_EQ(kivtest::eventually([&] { return sent != -2; }, 1000), c.wakesSend);
        EXPECT_EQ(kivtest::eventually([&] { return received != -2; }, 1000), c.wakesReceive);
        kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);  // wakes the rest
        sender.join();
        receiver.join();
        EXPECT_GT(sent, 0) << "a pipe-full went in before the send waited";
        EXPECT_LT(sent, static_cast<int>(mebibyte.size()));
        EXPECT_EQ(received, 0);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        if (kivtest::processRuns(pid)) kill(static_cast<pid_t>(pid), SIGKILL);  // the detached one
    }
}

// A send cut short by a close answers exactly the caller's bytes whose
// text-mode form the child then reads from the pipe.
TEST(RealHosts, SendCutByACloseCountsExactlyWhatTheChildGets) {
    std::string lines;
    for (int i = 0; lines.size() < (1u << 20); ++i) lines += std::string(static_cast<size_t>(i % 7), 'a') + "\n";
    for (const std::string &data : {std::string(1u << 20, 'x'), lines}) {
        SCOPED_TRACE(data[1] == 'x' ? "no LF" : "short lines");
        kiv_process *p = childRecord({"pause", "500", "count"});
        ASSERT_EQ(kivtest::startChild(p, 3), 1);
        int sent = -2;
        std::thread sender([&] { sent = kiv_process_send(p, data.data(), static_cast<int>(data.size())); });
        kivtest::sleepMs(200);
        kiv_process_closeTo(p);
        sender.join();
        ASSERT_GT(sent, 0);
        EXPECT_LT(sent, static_cast<int>(data.size())) << "the close ended the send before the child read";
        size_t expanded = static_cast<size_t>(sent);
        for (int i = 0; i < sent; ++i) expanded += data[static_cast<size_t>(i)] == '\n';
        const std::string got = kivtest::receiveLine(p);
        const size_t childGot = std::stoul(got);
        // A CR whose LF did not go in reaches the child alone.
        const bool cutPair = data[static_cast<size_t>(sent)] == '\n' && childGot == expanded + 1;
        EXPECT_EQ(childGot, expanded + (cutPair ? 1 : 0)) << "sent " << sent;
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// Fills every free descriptor number below `from`, so that the next ones a
// host makes are numbered from there; returns what it opened.
std::vector<int> occupyBelow(int from) {
    std::vector<int> held;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = 3; fd < from; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && fcntl(null, F_DUPFD_CLOEXEC, fd) == fd) held.push_back(fd);
    close(null);
    return held;
}

// A start whose child exists but whose descriptor cannot be made (no memory
// for a descriptor number never used before) ends the child again and
// leaves nothing behind.
TEST(RealHosts, StartFailingAfterTheChildExistsLeavesNothing) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    constexpr int kFresh = 3 * 1024 + 512;  // descriptor numbers no test has used
    rlimit raised = saved;
    raised.rlim_cur = saved.rlim_max;
    if (raised.rlim_cur < kFresh + 64) GTEST_SKIP() << "the descriptor limit is too low";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    kiv_process *p = childRecord({"drain"});
    // The allocations of a start on descriptor numbers seen before.
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    int started = 0;
    const long ordinary = kivtest::allocationsOf([&] { started = kivtest::startChild(p, 3); });
    ASSERT_EQ(started, 1);
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);

    const std::vector<int> held = occupyBelow(kFresh);
    const kivtest::HostState before;
    const long failed = kivtest::failEachAllocationInTurn(
        [&](long n) {
            if (kivtest::withAllocationFailing(n, [&] { return kiv_process_start(p, 3); }) == 1) return true;
            EXPECT_EQ(p->alive, 0);
            EXPECT_EQ(p->toFd, 0);
            EXPECT_EQ(p->fromFd, 0);
            kivtest::expectNothingLeft(before);
            return false;
        },
        ordinary + 1);
    EXPECT_GE(failed, 1) << "a descriptor slot was allocated after the child existed";
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    for (int fd : held) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

#endif

}  // namespace
