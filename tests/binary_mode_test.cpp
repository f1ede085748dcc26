// KIV_PROCESS_BINARY: bytes pass unchanged both ways, through send and
// receive, the descriptors and the streams, and nothing is held back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kiv_process.h"
#include "test_support.h"

namespace {

using kivtest::childRecord;
using kivtest::startChild;

constexpr int kBinaryBoth = KIV_PROCESS_BINARY | KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM;

// Every byte value, then the sequences that text mode would change, ending
// in a CR that text mode would hold back.
std::string everyByte() {
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) all += static_cast<char>((b * 7 + round) & 0xff);
    all += "\n\r\n\r\r\n\x1a\n\x1a\r";
    return all;
}

TEST(BinaryMode, EveryByteRoundTripsThroughSendAndReceive) {
    kiv_process *p = childRecord({"echo"});
    ASSERT_EQ(startChild(p, kBinaryBoth), 1);
    const std::string data = everyByte();
    ASSERT_TRUE(kivtest::sendAll(p, data));
    kiv_process_closeTo(p);
    EXPECT_EQ(kivtest::hex(kivtest::receiveAll(p, 100)), kivtest::hex(data));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(BinaryMode, EveryByteRoundTripsThroughTheStreams) {
    kiv_process *p = childRecord({"echo"});
    ASSERT_EQ(startChild(p, kBinaryBoth), 1);
    const std::string data = everyByte();
    FILE *to = kiv_process_getToFile(p);
    ASSERT_NE(to, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), to), data.size());
    kiv_process_closeTo(p);  // writes out what the stream buffers
    FILE *from = kiv_process_getFromFile(p);
    ASSERT_NE(from, nullptr);
    std::string got;
    for (int c; (c = std::fgetc(from)) != EOF;) got += static_cast<char>(c);
    EXPECT_EQ(kivtest::hex(got), kivtest::hex(data));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// What crosses the pipe, seen by the child (which reads its input raw), and
// what the child writes raw, as the host receives it.
struct WireCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const WireCase &c) { return os << c.name; }
    std::string bytes;
};

class BinaryWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(BinaryWire, SentBytesReachTheChildUnchanged) {
    kiv_process *p = childRecord({"hex"});
    ASSERT_EQ(startChild(p, kBinaryBoth), 1);
    ASSERT_TRUE(kivtest::sendAll(p, GetParam().bytes));
    kiv_process_closeTo(p);
    EXPECT_EQ(kivtest::receiveAll(p), kivtest::hex(GetParam().bytes) + "\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST_P(BinaryWire, ChildBytesArriveUnchanged) {
    kiv_process *p = childRecord({"write", kivtest::hex(GetParam().bytes)});
    ASSERT_EQ(startChild(p, KIV_PROCESS_BINARY | KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(kivtest::hex(kivtest::receiveAll(p)), kivtest::hex(GetParam().bytes));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

INSTANTIATE_TEST_SUITE_P(
    BinaryMode, BinaryWire,
    ::testing::Values(WireCase{"Lf", "a\nb\n"}, WireCase{"CrLf", "a\r\nb\r\n"}, WireCase{"LoneCr", "a\rb"},
                      WireCase{"TrailingCr", "ab\r"}, WireCase{"EndOfFileByte", std::string("a\x1a" "b\x1a", 4)},
                      WireCase{"Zeros", std::string("\0a\0\0", 4)}, WireCase{"CrCrLf", "\r\r\n\n\r"}),
    [](const ::testing::TestParamInfo<WireCase> &named) { return std::string(named.param.name); });

// A receive whose data ends in CR returns it at once: binary mode has no
// CR LF pair to decide, so it never waits for the byte after.
TEST(BinaryMode, TrailingCrIsDeliveredWithoutWaiting) {
    kiv_process *p = childRecord({"write", "610d", "pause", "20000"});
    ASSERT_EQ(startChild(p, KIV_PROCESS_BINARY | KIV_PROCESS_PIPE_FROM), 1);
    auto got = std::make_shared<std::string>();
    std::promise<void> done;
    std::future<void> received = done.get_future();
    std::thread reader([p, got, &done] {
        std::string all;
        while (all.size() < 2) {
            char buf[16];
            const int n = kiv_process_receive(p, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        *got = all;
        done.set_value();
    });
    const bool inTime = received.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);  // ends a receive still waiting, too
    reader.join();
    EXPECT_TRUE(inTime) << "the receive waited for a byte after the CR";
    EXPECT_EQ(*got, "a\r");
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

// The flag holds for one start: the record's next start without it is in
// text mode again.
TEST(BinaryMode, NextStartWithoutTheFlagIsInTextMode) {
    kiv_process *p = childRecord({"hex"});
    ASSERT_EQ(startChild(p, kBinaryBoth), 1);
    ASSERT_TRUE(kivtest::sendAll(p, "a\n"));
    kiv_process_closeTo(p);
    EXPECT_EQ(kivtest::receiveAll(p), "610a\n");
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    ASSERT_EQ(startChild(p, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM), 1);
    ASSERT_TRUE(kivtest::sendAll(p, "a\n"));
    kiv_process_closeTo(p);
    EXPECT_EQ(kivtest::receiveAll(p), "610d0a\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace
