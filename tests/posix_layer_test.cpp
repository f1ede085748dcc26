// The POSIX layer's own building blocks: the lock every call takes, and pipe
// ends that share one block with a duplicate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

#include "handle.h"
#include "os.h"
#include "small_lock.h"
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

bool listed(HANDLE h) {
    posix::lockInheritables();
    bool found = false;
    for (posix::Handle *each = posix::firstInheritable(); each != nullptr; each = each->next)
        found = found || each == h;
    posix::unlockInheritables();
    return found;
}

// A pipe's ends, the duplicate that takes the spare of their block, one that
// needs a block of its own and a duplicate of that: closed in every order,
// each end keeps working until it is closed itself, the inheritable list
// holds exactly the open inheritable ones, and no descriptor outlives them
// (the sanitizer build sees a block freed early or never).
TEST(PosixLayer, PipeEndsAndDuplicatesCloseInAnyOrder) {
    const int before = kivtest::openDescriptorCount();
    std::array<int, 5> order{0, 1, 2, 3, 4};
    int runs = 0;
    do {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        std::array<HANDLE, 5> ends{};  // read, write, dup of read, dup of write, dup of that
        ASSERT_TRUE(CreatePipe(&ends[0], &ends[1], &inheritable, 0));
        for (int copy = 2; copy < 5; ++copy) {
            ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ends[copy == 4 ? 3 : copy - 2], GetCurrentProcess(),
                                        &ends[copy], 0, copy == 3, DUPLICATE_SAME_ACCESS));
        }
        const std::array<bool, 5> inherits{true, true, false, true, false};
        const std::array<bool, 5> writes{false, true, false, true, true};
        std::array<bool, 5> open{true, true, true, true, true};
        for (int closing : order) {
            for (int e = 0; e < 5; ++e) {
                if (!open[e]) continue;
                EXPECT_EQ(listed(ends[e]), inherits[e]) << "end " << e;
                EXPECT_EQ(static_cast<posix::Handle *>(ends[e])->writeEnd, writes[e]) << "end " << e;
            }
            // Bytes still pass from any open write end to any open read end.
            const int writer = open[1] ? 1 : open[3] ? 3 : open[4] ? 4 : -1;
            const int reader = open[0] ? 0 : open[2] ? 2 : -1;
            if (writer >= 0 && reader >= 0) {
                char byte = 'x';
                ASSERT_EQ(write(static_cast<posix::Handle *>(ends[writer])->fd, &byte, 1), 1);
                byte = 0;
                ASSERT_EQ(read(static_cast<posix::Handle *>(ends[reader])->fd, &byte, 1), 1);
                EXPECT_EQ(byte, 'x');
            }
            EXPECT_TRUE(CloseHandle(ends[closing]));
            open[closing] = false;
        }
        ++runs;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(runs, 120);
    EXPECT_EQ(kivtest::openDescriptorCount(), before);
}

// The inherit flag set and cleared in place: the inheritable list holds the
// end exactly while it is set; other flags and other handles are refused.
TEST(PosixLayer, InheritFlagMovesAnEndOnAndOffTheList) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    struct Step {
        DWORD mask, flags;
        bool listed;
    };
    const Step steps[] = {{HANDLE_FLAG_INHERIT, 0, false}, {HANDLE_FLAG_INHERIT, 0, false},
                          {0, HANDLE_FLAG_INHERIT, false}, {HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT, true},
                          {HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT, true}, {HANDLE_FLAG_INHERIT, 0, false}};
    for (const Step &step : steps) {
        EXPECT_TRUE(SetHandleInformation(writeEnd, step.mask, step.flags));
        EXPECT_EQ(listed(writeEnd), step.listed);
        EXPECT_TRUE(listed(readEnd)) << "the other end keeps its flag";
    }
    EXPECT_FALSE(SetHandleInformation(writeEnd, 0x2, 0));
    EXPECT_FALSE(SetHandleInformation(GetCurrentProcess(), HANDLE_FLAG_INHERIT, 0));
    EXPECT_FALSE(SetHandleInformation(nullptr, HANDLE_FLAG_INHERIT, 0));
    EXPECT_TRUE(CloseHandle(writeEnd));
    EXPECT_TRUE(CloseHandle(readEnd));
    EXPECT_FALSE(listed(readEnd));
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
