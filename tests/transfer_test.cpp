// Data to and from a real child, through send/receive and through the
// streams; getters and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "kiv_process.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

using kivtest::childRecord;
using kivtest::hex;
using kivtest::receiveAll;

namespace {

TEST(Transfer, ChildReadsWhatSendPutsInThePipe) {
    kiv_process *p = childRecord({"hex"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    const std::string data = "a\nb\r\n\x1a" "end";
    EXPECT_EQ(kiv_process_send(p, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_EQ(kiv_process_send(p, "ignored", 0), 0);
    kiv_process_closeTo(p);
    EXPECT_EQ(receiveAll(p), hex("a\r\nb\r\r\n\x1a" "end") + "\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

struct ReceiveCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const ReceiveCase &c) { return os << c.name; }
    std::string childWrites;  // hex
    std::string received;
};

class TransferReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(TransferReceive, TranslatesTheChildsExactBytes) {
    kiv_process *p = childRecord({"write", GetParam().childWrites});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(hex(receiveAll(p)), hex(GetParam().received));
    // Once the child has ended and its output is read, every receive gives 0.
    char c;
    EXPECT_EQ(kiv_process_receive(p, &c, 1), 0);
    EXPECT_EQ(kiv_process_receive(p, &c, 1), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, TransferReceive,
    ::testing::Values(ReceiveCase{"CrLf", hex("x\r\ny"), "x\ny"},
                      ReceiveCase{"LoneCr", hex("x\ry"), "x\ry"},
                      ReceiveCase{"TrailingCr", hex("line\r"), "line\r"},
                      ReceiveCase{"EndOfDataByte", hex("ab\x1a" "cd"), "ab"}),
    [](const ::testing::TestParamInfo<ReceiveCase> &param) { return std::string(param.param.name); });

TEST(Transfer, EndOfDataByteEndsEvenWhenTheChildWritesMore) {
    kiv_process *p = childRecord({"write", hex("ab\x1a" "cd"), "pause", "100", "write", hex("more\n")});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    char buf[16];
    EXPECT_EQ(kiv_process_receive(p, buf, sizeof buf), 2);
    kivtest::sleepMs(200);
    EXPECT_EQ(kiv_process_receive(p, buf, sizeof buf), 0);
    EXPECT_EQ(kiv_process_receive(p, buf, sizeof buf), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A CR that ends what the pipe held waits for the next byte; a 0x1A that
// comes alone after it is kept by the library, with the pipe empty behind it
// (the child still runs and writes nothing more). The next receive must end
// the data there, not deliver the 0x1A.
TEST(Transfer, KeptEndOfDataByteAloneEndsTheData) {
    kiv_process *p = childRecord({"write", hex("a\r"), "pause", "100", "write", hex("\x1a"), "pause", "1000"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    char buf[16];
    ASSERT_EQ(kiv_process_receive(p, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "a\r");
    EXPECT_EQ(kiv_process_receive(p, buf, sizeof buf), 0) << "the kept 0x1A came as data";
    EXPECT_EQ(kiv_process_receive(p, buf, sizeof buf), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

TEST(Transfer, CloseToEndsTheChildsInput) {
    kiv_process *p = childRecord({"count", "exit", "7"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_EQ(kiv_process_send(p, "12345", 5), 5);
    kiv_process_closeTo(p);
    EXPECT_EQ(kiv_process_getToFd(p), 0);
    EXPECT_EQ(kiv_process_send(p, "x", 1), -1);
    EXPECT_EQ(receiveAll(p), "5\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Transfer, StreamsFollowTheSameRules) {
    kiv_process *p = childRecord({"hex", "write", hex("one\r\ntwo\rthree\r\n")});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    FILE *to = kiv_process_getToFile(p);
    FILE *from = kiv_process_getFromFile(p);
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(kiv_process_getToFile(p), to) << "the same stream on the second request";
    EXPECT_EQ(kiv_process_getFromFile(p), from);
    EXPECT_GT(std::fprintf(to, "a\nb %d\n", 42), 0);
    kiv_process_closeTo(p);  // flushes the stream, then ends the input
    EXPECT_EQ(kiv_process_getToFile(p), nullptr);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
    EXPECT_EQ(std::string(line), hex("a\r\nb 42\r\n") + "\n");
    ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
    EXPECT_EQ(std::string(line), "one\n");
    ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
    EXPECT_EQ(std::string(line), "two\rthree\n");
    EXPECT_EQ(std::fgets(line, sizeof line, from), nullptr);
    kiv_process_closeFrom(p);
    EXPECT_EQ(kiv_process_getFromFd(p), 0);
    EXPECT_EQ(kiv_process_getFromFile(p), nullptr);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The To stream holds what the host writes until a flush (or a full
// buffer), and a flush hands all of it to the child: a short line, and a
// write larger than any buffer that the stream passes on partly at once and
// partly keeps. A flush that kept anything back would leave the reader
// waiting; the input is then ended after a few seconds so the test ends.
TEST(Transfer, StreamFlushHandsTheChildEverythingWritten) {
    kiv_process *p = childRecord({"echo"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    FILE *to = kiv_process_getToFile(p);
    FILE *from = kiv_process_getFromFile(p);
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    ASSERT_GE(std::fputs("first line\n", to), 0);
#if !defined(_WIN32)
    kivtest::sleepMs(100);
    pollfd echoed{fileno(from), POLLIN, 0};
    EXPECT_EQ(poll(&echoed, 1, 100), 0) << "the stream sent a line before it was flushed";
#endif
    std::string big;
    for (int line = 0; big.size() < 300000; ++line) big += std::string(static_cast<size_t>(line % 97), 'b') + "\n";
    const std::string written = "first line\n" + big + "last line\n";
    // The echo comes back while the host still writes: it is read meanwhile.
    std::string got(written.size(), '\0');
    std::atomic<bool> done{false};
    size_t n = 0;
    std::thread reader([&] {
        n = std::fread(&got[0], 1, got.size(), from);
        done = true;
    });
    EXPECT_EQ(std::fwrite(big.data(), 1, big.size(), to), big.size());
    EXPECT_GE(std::fputs("last line\n", to), 0);
    EXPECT_EQ(std::fflush(to), 0);
    const bool inTime = kivtest::eventually([&] { return done.load(); }, 5000);
    EXPECT_TRUE(inTime) << "the child did not get everything flushed";
    if (!inTime) kiv_process_closeTo(p);
    reader.join();
    EXPECT_EQ(n, written.size());
    EXPECT_TRUE(got == written);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Asking for the stream of a direction never waits behind a receive that
// is blocked on the same direction.
TEST(Transfer, StreamRequestDoesNotWaitForABlockedReceive) {
    kiv_process *p = childRecord({"drain", "write", hex("late")});  // writes only once its input ends
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    std::string got;
    std::thread reader([&] { got = receiveAll(p); });
    kivtest::sleepMs(50);  // let the receive block
    EXPECT_NE(kiv_process_getFromFile(p), nullptr);
    kiv_process_closeTo(p);
    reader.join();
    EXPECT_EQ(got, "late");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Transfer, ClosingTwiceOrANeverMadeDirectionDoesNothing) {
    const int descriptors = kivtest::openDescriptorCount();
    kiv_process *p = childRecord({"write", hex("x")});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    kiv_process_closeTo(p);  // never made
    kiv_process_closeTo(p);
    ASSERT_NE(kiv_process_getFromFile(p), nullptr);
    kiv_process_closeFrom(p);
    kiv_process_closeFrom(p);
    EXPECT_EQ(p->fromFd, 0);
    EXPECT_EQ(p->fromFile, nullptr);
    EXPECT_EQ(p->fromHandle, nullptr);
    kiv_process_closeFrom(nullptr);
    kiv_process_closeTo(nullptr);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(kivtest::openDescriptorCount(), descriptors);
}

TEST(Transfer, FlagsZeroGivesNoDirection) {
    kiv_process *p = childRecord({"pause", "200"});
    ASSERT_EQ(kivtest::startChild(p, 0), 1);
    EXPECT_EQ(kiv_process_getFromFd(p), 0);
    EXPECT_EQ(kiv_process_getToFd(p), 0);
    EXPECT_EQ(kiv_process_getFromFile(p), nullptr);
    EXPECT_EQ(kiv_process_getToFile(p), nullptr);
    EXPECT_EQ(kiv_process_isAlive(p), 1);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Transfer, BadArgumentsFailWithoutATransfer) {
    kiv_process *p = childRecord({"count"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    char buf[4];
    EXPECT_EQ(kiv_process_send(p, nullptr, 1), -1);
    EXPECT_EQ(kiv_process_send(p, "abc", -1), -1);
    EXPECT_EQ(kiv_process_receive(p, nullptr, 1), -1);
    EXPECT_EQ(kiv_process_receive(p, buf, -5), -1);
    EXPECT_EQ(kiv_process_send(p, nullptr, 0), 0);
    EXPECT_EQ(kiv_process_receive(p, nullptr, 0), 0);
    kiv_process_closeTo(p);
    EXPECT_EQ(receiveAll(p), "0\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace

namespace {

// With no direction to use, send and receive fail and leave the host's own
// standard input alone (it is never a stand-in for the child).
TEST(Transfer, NoDirectionNeverFallsBackToTheHostsInput) {
    const std::string data = "the host's own input\n";
    kivtest::HostInputWithData input(data);
    ASSERT_EQ(input.waiting(), data.size());

    kiv_process *fresh = childRecord({"count"});
    kiv_process *stopped = childRecord({"count"});
    ASSERT_EQ(kivtest::startChild(stopped, 3), 1);
    kiv_process_stop(stopped, KIV_PROCESS_STOP_WAIT);
    kiv_process *closed = childRecord({"count"});
    ASSERT_EQ(kivtest::startChild(closed, 3), 1);
    kiv_process_closeTo(closed);
    kiv_process_closeFrom(closed);
    kiv_process *unpiped = childRecord({"pause", "100"});
    ASSERT_EQ(kivtest::startChild(unpiped, 0), 1);

    char buf[64];
    for (kiv_process *p : {static_cast<kiv_process *>(nullptr), fresh, stopped, closed, unpiped}) {
        EXPECT_EQ(kiv_process_receive(p, buf, sizeof buf), -1);
        EXPECT_EQ(kiv_process_send(p, "x\n", 2), -1);
        EXPECT_EQ(kiv_process_receive(p, buf, 0), -1);
        EXPECT_EQ(kiv_process_send(p, "x", 0), -1);
    }
    EXPECT_EQ(input.waiting(), data.size()) << "the host's input was read";
    for (kiv_process *p : {fresh, stopped, closed, unpiped}) kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace
