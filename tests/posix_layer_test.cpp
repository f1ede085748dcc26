// The POSIX layer's own building blocks: the lock every call takes, and pipe
// ends that share one block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "handles/handles.h"
#include "locks/small_lock.h"
#include "os/os.h"
#include "test_support.h"

using namespace kiv::os;

namespace {

// Threads that hold the lock now and then across a sleep, so that others
// queue up asleep in the kernel and each unlock has sleepers to wake.
TEST(PosixLayer, LockLosesNoIncrementWhenThreadsQueueAsleep) {
    posix::SmallLock lock;
    long counter = 0;  // guarded by lock only
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<posix::SmallLock> guard(lock);
                ++counter;
                if (i % 4000 == t) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// A pipe's two ends share one block: closed in either order, the other end
// keeps working until it is closed itself, and no descriptor outlives them
// (the sanitizer build sees a block freed early or never).
TEST(PosixLayer, PipeEndsCloseInEitherOrder) {
    const int before = kivtest::openDescriptorCount();
    for (const int first : {0, 1}) {
        SCOPED_TRACE(first == 0 ? "read end first" : "write end first");
        std::array<HANDLE, 2> ends{};  // read, write
        ASSERT_TRUE(CreatePipe(&ends[0], &ends[1], nullptr, 0));
        const auto fd = [&](int e) { return static_cast<posix::Handle *>(ends[e])->fd; };
        EXPECT_FALSE(static_cast<posix::Handle *>(ends[0])->writeEnd);
        EXPECT_TRUE(static_cast<posix::Handle *>(ends[1])->writeEnd);
        char byte = 'x';
        ASSERT_EQ(write(fd(1), &byte, 1), 1);
        EXPECT_TRUE(CloseHandle(ends[first]));
        if (first == 1) {
            byte = 0;
            EXPECT_EQ(read(fd(0), &byte, 1), 1);
            EXPECT_EQ(byte, 'x');
            EXPECT_EQ(read(fd(0), &byte, 1), 0) << "the write end is gone";
        } else {
            EXPECT_NE(fcntl(fd(1), F_GETFD), -1) << "the write end is still open";
        }
        EXPECT_TRUE(CloseHandle(ends[1 - first]));
    }
    EXPECT_EQ(kivtest::openDescriptorCount(), before);
}

// Pipe blocks are kept for use again: a pipe made while none is open takes
// no block of the heap. Beyond the kept blocks the heap's are used; each
// pipe has ends of its own whatever its block came from, and every block of
// the heap goes back with the last of its ends.
TEST(PosixLayer, PipeBlocksAreKeptAndTheHeapsBeyondThem) {
    const int before = kivtest::openDescriptorCount();
    const long blocks = kiv::os::testing::liveBlocks();
    const auto expectKeptBlock = [&](const char *when) {
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
        EXPECT_EQ(kiv::os::testing::liveBlocks(), blocks) << "a kept block " << when;
        EXPECT_TRUE(CloseHandle(readEnd));
        EXPECT_TRUE(CloseHandle(writeEnd));
    };
    expectKeptBlock("at first");
    constexpr int kPipes = 100;
    std::vector<std::array<HANDLE, 2>> pipes(kPipes);
    for (int i = 0; i < kPipes; ++i) {
        ASSERT_TRUE(CreatePipe(&pipes[i][0], &pipes[i][1], nullptr, 0));
        const char byte = static_cast<char>(i);
        ASSERT_EQ(write(static_cast<posix::Handle *>(pipes[i][1])->fd, &byte, 1), 1);
    }
    EXPECT_GT(kiv::os::testing::liveBlocks(), blocks) << "blocks of the heap beyond the kept ones";
    for (int i = 0; i < kPipes; ++i) {
        char byte = 0;
        ASSERT_EQ(read(static_cast<posix::Handle *>(pipes[i][0])->fd, &byte, 1), 1);
        EXPECT_EQ(byte, static_cast<char>(i)) << "pipe " << i;
        EXPECT_TRUE(CloseHandle(pipes[i][i % 2]));
    }
    for (int i = 0; i < kPipes; ++i) EXPECT_TRUE(CloseHandle(pipes[i][1 - i % 2]));
    EXPECT_EQ(kiv::os::testing::liveBlocks(), blocks);
    expectKeptBlock("once all were given back");
    EXPECT_EQ(kivtest::openDescriptorCount(), before);
}

// Kept blocks pass from the thread that closed a pipe's last end to the one
// that makes the next pipe: nothing either does to a block overlaps (the
// thread checker's build sees it).
TEST(PosixLayer, KeptPipeBlocksPassBetweenThreadsWhole) {
    const int before = kivtest::openDescriptorCount();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 500; ++i) {
                HANDLE ends[2] = {nullptr, nullptr};
                if (!CreatePipe(&ends[0], &ends[1], nullptr, 0)) {
                    ++wrong;
                    continue;
                }
                const char sent = static_cast<char>(t * 16 + i % 16);
                char got = 0;
                if (write(static_cast<posix::Handle *>(ends[1])->fd, &sent, 1) != 1 ||
                    read(static_cast<posix::Handle *>(ends[0])->fd, &got, 1) != 1 || got != sent)
                    ++wrong;
                CloseHandle(ends[i % 2]);
                CloseHandle(ends[1 - i % 2]);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(kivtest::openDescriptorCount(), before);
}

// The inherit flag, which changes nothing on this layer, is taken on pipe
// ends as the core sets it; other flags, and no handle, are refused.
TEST(PosixLayer, InheritFlagIsTakenOnlyOnPipeEnds) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    struct Case {
        HANDLE handle;
        DWORD mask, flags;
        bool taken;
    };
    const Case cases[] = {{writeEnd, HANDLE_FLAG_INHERIT, 0, true},
                          {writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT, true},
                          {readEnd, 0, HANDLE_FLAG_INHERIT, true},
                          {writeEnd, 0x2, 0, false},
                          {nullptr, HANDLE_FLAG_INHERIT, 0, false},
                          {GetStdHandle(STD_INPUT_HANDLE), HANDLE_FLAG_INHERIT, 0, false}};
    for (const Case &c : cases) EXPECT_EQ(SetHandleInformation(c.handle, c.mask, c.flags) != FALSE, c.taken);
    EXPECT_TRUE(CloseHandle(writeEnd));
    EXPECT_TRUE(CloseHandle(readEnd));
}

// A host with its standard input closed: the lowest free number is 0, so
// every descriptor the layer makes is born there. One thread makes them as
// fast as it can (pipes, and the wake-up of a read that has to wait, which
// is made outside any start), another starts children without a pipe on
// their standard input: each must get /dev/null there, never a descriptor
// of the library. KIV_HAMMER=N runs N times the default starts.
TEST(PosixLayer, LibraryDescriptorsNeverBecomeAChildsStandardInput) {
    const char *factor = std::getenv("KIV_HAMMER");
    const int starts = 300 * (factor != nullptr && std::atoi(factor) > 0 ? std::atoi(factor) : 1);
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 3);
    close(0);
    std::atomic<bool> done{false};
    std::atomic<long> births{0};
    std::thread maker([&] {
        while (!done) {
            HANDLE r = nullptr, w = nullptr;
            if (!CreatePipe(&r, &w, nullptr, 0)) continue;
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_TEXT);
            // The byte comes a moment after the read has begun to wait.
            std::thread feeder([w] {
                std::this_thread::yield();
                kivtest::rawWrite(w, "x");
            });
            char byte = 0;
            _read(fd, &byte, 1);
            feeder.join();
            _close(fd);
            CloseHandle(w);
            ++births;
        }
    });
    std::map<std::string, int> seen;
    for (int i = 0; i < starts; ++i) {
        kiv_process *p = kivtest::childRecord({"stdin"});
        if (kivtest::startChild(p, KIV_PROCESS_PIPE_FROM) == 1) ++seen[kivtest::receiveLine(p)];
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    done = true;
    maker.join();
    dup2(saved, 0);
    close(saved);
    std::string report;
    for (const auto &entry : seen) report += std::to_string(entry.second) + " x " + entry.first;
    std::printf("%d starts beside %ld pipes and wake-ups made:\n%s", starts, births.load(), report.c_str());
    EXPECT_EQ(seen.size(), 1u) << report;
    EXPECT_EQ(seen["/dev/null\n"], starts) << report;
}

}  // namespace
