// Transfers from several threads on one record: one transfer at a time per
// descriptor, so sends never interleave, and a sender and a receiver on the
// two directions keep a full-duplex child moving. Starts from several threads
// at once, each of its own record, never hand a child another record's pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

namespace {

TEST(Concurrency, SendsFromTwoThreadsArriveWhole) {
    kiv_process *p = kivtest::childRecord({"echo"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    constexpr int kLines = 10000;
    auto sender = [p](char who) {
        for (int i = 0; i < kLines; ++i) {
            // Lines of varying length, several LFs in some sends.
            std::string line = std::string(1, who) + ":" + std::to_string(i) + ":" +
                               std::string(static_cast<size_t>(i % 97), who) + "\n";
            if (i % 10 == 0) line += std::string(1, who) + ":" + std::to_string(i) + ":b\n";
            if (kiv_process_send(p, line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
                return;
        }
    };
    std::thread a(sender, 'A');
    std::thread b(sender, 'B');
    std::thread closer([&] {
        a.join();
        b.join();
        kiv_process_closeTo(p);
    });
    const std::string back = kivtest::receiveAll(p);
    closer.join();

    std::map<char, int> next{{'A', 0}, {'B', 0}};
    std::map<char, bool> wantSecond{{'A', false}, {'B', false}};
    int received = 0;
    for (const std::string &line : kivtest::lines(back)) {
        ASSERT_GE(line.size(), 3u);
        const char who = line[0];
        ASSERT_TRUE(who == 'A' || who == 'B') << line;
        const int i = std::stoi(line.substr(2));
        const std::string tail = line.substr(line.find(':', 2) + 1);
        if (wantSecond[who]) {
            // The second line of a send follows the first directly.
            ASSERT_EQ(tail, "b") << "a send was split by the other thread's data";
            ASSERT_EQ(i, next[who] - 1);
            wantSecond[who] = false;
        } else {
            ASSERT_EQ(i, next[who]) << line;
            ASSERT_EQ(tail, std::string(static_cast<size_t>(i % 97), who)) << line;
            wantSecond[who] = i % 10 == 0;
            ++next[who];
        }
        ++received;
    }
    EXPECT_EQ(next['A'], kLines);
    EXPECT_EQ(next['B'], kLines);
    EXPECT_EQ(received, 2 * (kLines + kLines / 10));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Concurrency, SenderAndReceiverMoveAFullDuplexChild) {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) block += std::to_string(i) + (i % 3 ? " " : "\n");
    constexpr int kBlocks = 64;  // 64 MiB through the child and back
    kiv_process *p = kivtest::childRecord({"echo"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    bool sent = true;
    std::thread writer([&] {
        for (int i = 0; i < kBlocks && sent; ++i) sent = kivtest::sendAll(p, block);
        kiv_process_closeTo(p);
    });
    size_t total = 0;
    bool same = true;
    std::string pending;
    std::vector<char> buf(65536);
    for (int n; (n = kiv_process_receive(p, buf.data(), static_cast<int>(buf.size()))) > 0;) {
        pending.append(buf.data(), static_cast<size_t>(n));
        while (pending.size() >= block.size()) {
            same = same && pending.compare(0, block.size(), block) == 0;
            pending.erase(0, block.size());
            total += block.size();
        }
    }
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(same);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(total, block.size() * kBlocks);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Threads that each start, feed, drain and release records of their own, with
// nothing in the test keeping their starts apart. A child that got another
// record's pipe end would answer with the wrong bytes, or never see the end
// of its input (the watchdog counts that as a hang and ends it).
TEST(Concurrency, StartsFromManyThreadsNeverCross) {
    constexpr int kThreads = 4;
    constexpr int kCycles = 250;
    const std::string streams = kivtest::standardStreams();
    std::atomic<int> wrong{0}, failedStarts{0}, hangs{0};
    std::atomic<bool> go{false};
    auto worker = [&](int thread) {
        while (!go.load()) std::this_thread::yield();
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const std::string mine = "thread " + std::to_string(thread) + " cycle " + std::to_string(cycle) +
                                     std::string(static_cast<size_t>(cycle % 50), 'x') + "\n";
            kiv_process *p = kivtest::childRecord({"echo"});
            if (kivtest::startChild(p, 3) != 1) {
                ++failedStarts;
                kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
                continue;
            }
            std::atomic<bool> finished{false};
            std::atomic<bool> stuck{false};
            std::thread watchdog([&] {
                if (kivtest::eventually([&] { return finished.load(); }, 30000)) return;
                stuck = true;
                kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
            });
            const bool sent = kivtest::sendAll(p, mine);
            kiv_process_closeTo(p);
            const std::string back = kivtest::receiveAll(p);
            finished = true;
            watchdog.join();
            if (stuck) ++hangs;
            else if (!sent || back != mine) ++wrong;
            kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    go = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failedStarts.load(), 0);
    EXPECT_EQ(hangs.load(), 0);

    // Nothing of those starts stays switched: the host's streams are its own,
    // and a start with each set of flags works.
    EXPECT_EQ(kivtest::standardStreams(), streams);
    for (int flags : {0, 1, 2, 3}) {
        // Without a To pipe the child would read the host's input: it reads nothing.
        const bool to = (flags & KIV_PROCESS_PIPE_TO) != 0;
        kiv_process *p = to ? kivtest::childRecord({"count", "write", "6f6b"}) : kivtest::childRecord({"write", "6f6b"});
        ASSERT_EQ(kivtest::startChild(p, flags), 1) << "flags " << flags;
        if (to) {
            EXPECT_TRUE(kivtest::sendAll(p, "abc"));
            kiv_process_closeTo(p);
        }
        if (flags & KIV_PROCESS_PIPE_FROM) {
            EXPECT_EQ(kivtest::receiveAll(p), to ? "3\nok" : "ok")
                << "flags " << flags;
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

}  // namespace
