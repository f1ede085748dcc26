// The read directions: From (the child's standard output) and Error (its
// standard error on a pipe of its own, apart from From). Every rule of a
// read direction (text mode, the held byte, the getters, the close and its
// wake, stop and release, a start after an earlier run) is one test run on
// each of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

using kivtest::childRecord;
using kivtest::hex;

namespace {

constexpr int kPipeError = KIV_PROCESS_PIPE_ERROR;

// A read direction as the tests drive it: the start flag that makes it, the
// child's command that writes on its stream, and its operations.
struct ReadDirection {
    const char *name;
    int flag;
    const char *childWrites;  // the test child's command for this stream
    int stream;               // the stream's number, as kiv_process_setStream takes it
    int (*receive)(kiv_process *, void *, int);
    int (*getFd)(kiv_process *);
    FILE *(*getFile)(kiv_process *);
    void (*close)(kiv_process *);
    friend std::ostream &operator<<(std::ostream &os, const ReadDirection &d) { return os << d.name; }

    std::string receiveAll(kiv_process *p) const {
        std::string all;
        char buf[65536];
        for (int n; (n = receive(p, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
        return all;
    }
};

const ReadDirection kFrom{
    "From",
    KIV_PROCESS_PIPE_FROM,
    "write",
    1,
    [](kiv_process *p, void *buffer, int count) { return kiv_process_receive(p, buffer, count); },
    [](kiv_process *p) { return kiv_process_getFromFd(p); },
    [](kiv_process *p) { return kiv_process_getFromFile(p); },
    [](kiv_process *p) { kiv_process_closeFrom(p); },
};
const ReadDirection kError{
    "Error",
    kPipeError,
    "err",
    2,
    [](kiv_process *p, void *buffer, int count) { return kiv_process_receiveError(p, buffer, count); },
    [](kiv_process *p) { return kiv_process_getErrorFd(p); },
    [](kiv_process *p) { return kiv_process_getErrorFile(p); },
    [](kiv_process *p) { kiv_process_closeError(p); },
};

void PrintTo(const ReadDirection *d, std::ostream *os) { *os << d->name; }

const ReadDirection &otherOf(const ReadDirection &d) { return &d == &kFrom ? kError : kFrom; }

std::string receiveAllError(kiv_process *p) { return kError.receiveAll(p); }

// What the child's "interleave" writes on one stream, as the host receives
// it: CR LF stays in binary mode and comes back as LF in text mode.
std::string numberedLines(char letter, long long count, bool binary) {
    std::string text;
    char line[32];
    for (long long k = 0; k < count; ++k) {
        std::snprintf(line, sizeof line, binary ? "%c%08lld\r\n" : "%c%08lld\n", letter, k);
        text += line;
    }
    return text;
}

// A child writes a mebibyte to each stream, turn by turn, each turn larger
// than what a pipe holds on some platforms; two threads read them. The
// streams come back whole, in order and unmixed, in text mode and binary.
TEST(ReadDirection, StandardErrorApartFromStandardOutputBothLarge) {
    constexpr long long kLines = (1 << 20) / 11 + 1;  // 11 bytes a line: a mebibyte and a little
    static_assert(kLines * 11 >= 1 << 20, "the child writes a mebibyte to each stream");
    // One small run first, so that whatever the runtimes make once (a
    // thread's handle that the Windows threads runtime keeps) is counted.
    {
        kiv_process *warm = childRecord({"interleave", "1"});
        ASSERT_EQ(kivtest::startChild(warm, KIV_PROCESS_PIPE_FROM | kPipeError), 1);
        std::thread errorReader([&] { receiveAllError(warm); });
        kivtest::receiveAll(warm);
        errorReader.join();
        kiv_process_release(warm, KIV_PROCESS_STOP_WAIT);
    }
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        const kivtest::HostState before = kivtest::settledHostState();
        kiv_process *p = childRecord({"interleave", std::to_string(kLines)});
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | kPipeError | (binary ? KIV_PROCESS_BINARY : 0)), 1);
        EXPECT_GT(kiv_process_getErrorFd(p), 2);
        EXPECT_NE(kiv_process_getErrorFd(p), kiv_process_getFromFd(p));
        std::string output, errors;
        std::thread errorReader([&] { errors = receiveAllError(p); });
        output = kivtest::receiveAll(p);
        errorReader.join();
        EXPECT_EQ(kiv_process_wait(p, -1), 1);
        const std::string wantOutput = numberedLines('o', kLines, binary);
        const std::string wantErrors = numberedLines('e', kLines, binary);
        EXPECT_EQ(output.size(), wantOutput.size());
        EXPECT_EQ(errors.size(), wantErrors.size());
        EXPECT_TRUE(output == wantOutput) << "standard output differs";
        EXPECT_TRUE(errors == wantErrors) << "standard error differs";
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        kivtest::expectNothingLeft(before);
    }
}

class EachReadDirection : public ::testing::TestWithParam<const ReadDirection *> {
protected:
    const ReadDirection &d() const { return *GetParam(); }
};

struct BytesCase {
    const char *name;
    std::string childWrites;
    std::string text;    // what a receive gives in text mode
    std::string binary;  // and with KIV_PROCESS_BINARY
};

// The child's exact bytes on the direction's stream, through a receive and
// through the direction's stream, in both modes; the other direction gets
// its own bytes all the while.
TEST_P(EachReadDirection, TextModeAndBinary) {
    const ReadDirection &other = otherOf(d());
    const std::vector<BytesCase> cases{
        {"CR LF", "x\r\ny\r\n", "x\ny\n", "x\r\ny\r\n"},
        {"lone CR", "x\ry", "x\ry", "x\ry"},
        {"trailing CR", "line\r", "line\r", "line\r"},
        {"CR CR LF", "a\r\r\nb", "a\r\nb", "a\r\r\nb"},
        {"end-of-data byte", "ab\x1a" "cd", "ab", "ab\x1a" "cd"},
    };
    for (const BytesCase &c : cases) {
        for (const bool binary : {false, true}) {
            for (const bool stream : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", text") + (stream ? ", stream" : ""));
                kiv_process *p = childRecord({d().childWrites, hex(c.childWrites), other.childWrites, hex("other")});
                const int flags = KIV_PROCESS_PIPE_FROM | kPipeError | (binary ? KIV_PROCESS_BINARY : 0);
                ASSERT_EQ(kivtest::startChild(p, flags), 1);
                std::string got;
                if (stream) {
                    FILE *file = d().getFile(p);
                    ASSERT_NE(file, nullptr);
                    EXPECT_EQ(d().getFile(p), file) << "the same stream on the second request";
                    EXPECT_NE(file, other.getFile(p));
                    for (int ch; (ch = std::fgetc(file)) != EOF;) got += static_cast<char>(ch);
                } else {
                    got = d().receiveAll(p);
                }
                EXPECT_EQ(hex(got), hex(binary ? c.binary : c.text));
                EXPECT_EQ(other.receiveAll(p), "other");
                char byte;
                EXPECT_EQ(d().receive(p, &byte, 1), 0) << "the end stays the end";
                EXPECT_EQ(d().receive(p, &byte, 1), 0);
                d().close(p);
                EXPECT_EQ(d().receive(p, &byte, 1), -1);
                kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
            }
        }
    }
}

// A CR that ends what the pipe held waits for the next byte; when that is
// not an LF it is kept for the next receive.
TEST_P(EachReadDirection, HeldByteAfterACr) {
    kiv_process *p = childRecord({d().childWrites, hex("a\r"), "pause", "100", d().childWrites, hex("b\r\n"), "pause", "100"});
    ASSERT_EQ(kivtest::startChild(p, d().flag), 1);
    char buf[16];
    // The CR is decided by the 'b' that comes 100 ms later, which then waits
    // in the library while the pipe holds only its LF.
    ASSERT_EQ(d().receive(p, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "a\r");
    EXPECT_EQ(d().receiveAll(p), "b\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Without its flag there is no such direction: the getters answer nothing,
// a receive fails and touches no descriptor, whatever else the start made;
// bad arguments fail the same way, and a null record too.
TEST_P(EachReadDirection, NoDirectionAndBadArguments) {
    char buf[4];
    EXPECT_EQ(d().receive(nullptr, buf, 4), -1);
    EXPECT_EQ(d().getFd(nullptr), 0);
    EXPECT_EQ(d().getFile(nullptr), nullptr);
    d().close(nullptr);
    const int everyPipe = KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | kPipeError;
    for (const int flags : {0, everyPipe & ~d().flag, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM}) {
        if ((flags & d().flag) != 0) continue;
        SCOPED_TRACE("flags " + std::to_string(flags));
        kiv_process *p = childRecord({"pause", "200"});
        EXPECT_EQ(d().receive(p, buf, 4), -1) << "never started";
        ASSERT_EQ(kivtest::startChild(p, flags), 1);
        EXPECT_EQ(d().getFd(p), 0);
        EXPECT_EQ(d().getFile(p), nullptr);
        EXPECT_EQ(d().receive(p, buf, 4), -1);
        d().close(p);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    kiv_process *p = childRecord({"pause", "200"});
    ASSERT_EQ(kivtest::startChild(p, d().flag), 1);
    EXPECT_EQ(d().receive(p, nullptr, 4), -1);
    EXPECT_EQ(d().receive(p, buf, -1), -1);
    EXPECT_EQ(d().receive(p, nullptr, 0), 0);
    EXPECT_EQ(d().receive(p, buf, 0), 0);
    d().close(p);
    d().close(p);  // twice does nothing
    EXPECT_EQ(d().getFd(p), 0);
    EXPECT_EQ(d().getFile(p), nullptr);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A worker waits in a receive (or in the direction's stream) on a child
// whose background process holds the pipe; a watchdog closes the direction
// or stops the record. On Linux that wakes the worker at once, which sees
// the end; the Windows runtime's wait cannot be woken, and the worker's call
// ends when the background process lets go of the pipe.
TEST_P(EachReadDirection, CloseFromAnotherThreadWakesAWaitingReceive) {
    struct Case {
        const char *name;
        bool stream;
        std::function<void(kiv_process *)> act;
    };
    const ReadDirection &dir = d();
    const std::vector<Case> cases{
        {"close", false, [&](kiv_process *p) { dir.close(p); }},
        {"stop terminate", false, [](kiv_process *p) { kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE); }},
        {"stop detach", false, [](kiv_process *p) { kiv_process_stop(p, 2); }},
        {"close, stream", true, [&](kiv_process *p) { dir.close(p); }},
    };
    constexpr int kLingerMs = 2500;
    constexpr int kWakeMs = 1000;  // well before the background process lets go
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p =
            childRecord({dir.childWrites, hex("ready\n"), "linger", std::to_string(kLingerMs), "pause", "400"});
        ASSERT_EQ(kivtest::startChild(p, dir.flag | KIV_PROCESS_OWN_GROUP), 1);
        char first[6];
        ASSERT_EQ(dir.receive(p, first, sizeof first), 6);
        FILE *file = c.stream ? dir.getFile(p) : nullptr;
        std::atomic<int> received{-2};
        std::thread worker([&] {
            char buf[64];
            if (c.stream) received = std::fgets(buf, sizeof buf, file) == nullptr ? 0 : 1;
            else received = dir.receive(p, buf, sizeof buf);
        });
        kivtest::sleepMs(200);  // the worker waits on the pipe by now
        const auto before = std::chrono::steady_clock::now();
        c.act(p);
        while (received == -2 && std::chrono::steady_clock::now() - before < std::chrono::milliseconds(kWakeMs))
            kivtest::sleepMs(2);
        const double tookMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
        // The close itself counts: one that waits for the worker to let go of
        // the stream returns only when the background process does.
        const bool woken = received != -2 && tookMs < kWakeMs;
        std::printf("%s on %s with a receive waiting: the worker returned after %.1f ms\n", c.name, dir.name, tookMs);
#if !defined(_WIN32)
        EXPECT_TRUE(woken) << "the worker still waits";
#else
        (void)woken;
#endif
        worker.join();
        EXPECT_EQ(received, 0);
        EXPECT_EQ(dir.getFd(p), 0);
        char byte;
        EXPECT_EQ(dir.receive(p, &byte, 1), -1);
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);  // the group, background process included
    }
    // The detached child ends on its own; the library reaps it at its next start.
    kiv_process *missing = kiv_process_create("kiv-no-such-program-anywhere", nullptr);
    EXPECT_TRUE(kivtest::eventually([&] {
        kiv_process_start(missing, 0);
        return kivtest::zombieChildren() == 0 && kivtest::runningChildren() == 0;
    }));
    kiv_process_release(missing, KIV_PROCESS_STOP_WAIT);
}

// Stop in every mode and release close the direction: its descriptor is
// given back (the host holds what it held before), and a receive fails
// afterwards without a descriptor.
TEST_P(EachReadDirection, StopAndReleaseCloseIt) {
    for (const int mode : {KIV_PROCESS_STOP_WAIT, KIV_PROCESS_STOP_TERMINATE, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const kivtest::HostState before = kivtest::settledHostState();
        kiv_process *p = childRecord({d().childWrites, hex("e"), "take", "1"});
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_TO | d().flag), 1);
        ASSERT_NE(d().getFile(p), nullptr);
        kiv_process_stop(p, mode);
        EXPECT_EQ(d().getFd(p), 0);
        EXPECT_EQ(d().getFile(p), nullptr);
        char byte;
        EXPECT_EQ(d().receive(p, &byte, 1), -1);
        kiv_process_release(p, mode);
        kivtest::expectNothingLeft(before);
    }
    // A record whose end isAlive saw keeps the direction for receiving until
    // release, which closes it.
    const kivtest::HostState before = kivtest::settledHostState();
    kiv_process *p = childRecord({d().childWrites, hex("last words")});
    ASSERT_EQ(kivtest::startChild(p, d().flag), 1);
    ASSERT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
    EXPECT_EQ(d().getFd(p), 0) << "the getters answer only while alive";
    EXPECT_EQ(d().receiveAll(p), "last words");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    kivtest::expectNothingLeft(before);
}

// A record's earlier run left the direction open (its end seen by isAlive,
// its last words unread): the next start closes it, whether it makes the
// direction again or not.
TEST_P(EachReadDirection, StartNeverHandsOutAnEarlierRunsDirection) {
    const ReadDirection &other = otherOf(d());
    for (const bool again : {true, false}) {
        SCOPED_TRACE(again ? "the next start makes it again" : "the next start makes the other");
        kiv_process *p = childRecord({d().childWrites, hex("line\n"), other.childWrites, hex("more\n")});
        ASSERT_EQ(kivtest::startChild(p, d().flag | other.flag), 1);
        ASSERT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
        // Where the next child writes when the direction is not made again.
        if (!again) {
            ASSERT_EQ(kiv_process_setStream(p, d().stream, KIV_PROCESS_STREAM_NULL, nullptr), 1);
        }
        ASSERT_EQ(kivtest::startChild(p, again ? d().flag | other.flag : other.flag), 1);
        if (again) {
            EXPECT_EQ(d().receiveAll(p), "line\n") << "the earlier run's direction was handed out";
        } else {
            char buf[8];
            EXPECT_EQ(d().receive(p, buf, sizeof buf), -1) << "the earlier run's direction is still open";
        }
        EXPECT_EQ(other.receiveAll(p), "more\n");
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    // Error goes into From with KIV_PROCESS_ERROR_TO_FROM: an earlier run's
    // Error is closed, and what the child writes on it comes through From.
    kiv_process *p = childRecord({"err", hex("line\n")});
    ASSERT_EQ(kivtest::startChild(p, kPipeError), 1);
    ASSERT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM), 1);
    char buf[8];
    EXPECT_EQ(kiv_process_receiveError(p, buf, sizeof buf), -1) << "the earlier run's Error is still open";
    EXPECT_EQ(kivtest::receiveAll(p), "line\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

INSTANTIATE_TEST_SUITE_P(ReadDirection, EachReadDirection, ::testing::Values(&kFrom, &kError),
                         [](const ::testing::TestParamInfo<const ReadDirection *> &param) {
                             return std::string(param.param->name);
                         });

// Standard error cannot both have a pipe of its own and go into From: such
// a start fails, with or without From, and leaves nothing behind; the same
// record starts afterwards.
TEST(ReadDirection, PipeErrorWithErrorToFromFailsTheStart) {
    for (const int flags : {kPipeError | KIV_PROCESS_ERROR_TO_FROM,
                            kPipeError | KIV_PROCESS_ERROR_TO_FROM | KIV_PROCESS_PIPE_FROM,
                            kPipeError | KIV_PROCESS_ERROR_TO_FROM | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_TO}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        const kivtest::HostState before = kivtest::settledHostState();
        kiv_process *p = childRecord({"err", hex("e")});
        EXPECT_EQ(kiv_process_start(p, flags), 0);
        EXPECT_EQ(kiv_process_isAlive(p), 0);
        EXPECT_EQ(kiv_process_getId(p), 0);
        EXPECT_EQ(kiv_process_wait(p, 0), -1) << "no child was made";
        char byte;
        EXPECT_EQ(kiv_process_receiveError(p, &byte, 1), -1);
        EXPECT_EQ(kiv_process_receive(p, &byte, 1), -1);
        EXPECT_EQ(kiv_process_send(p, "x", 1), -1);
        kivtest::expectNothingLeft(before);
        ASSERT_EQ(kivtest::startChild(p, kPipeError), 1);
        EXPECT_EQ(receiveAllError(p), "e");
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

}  // namespace
