// Transfers from several threads on one record: one transfer at a time per
// descriptor, so sends never interleave, and a sender and a receiver on the
// two directions keep a full-duplex child moving.
#include <gtest/gtest.h>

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

}  // namespace
