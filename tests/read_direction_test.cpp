// The Error direction: the child's standard error on a pipe of its own,
// apart from its standard output, with the rules of From (text mode, the
// held byte, the getters, the close and its wake, stop and release).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

using kivtest::childRecord;
using kivtest::hex;

namespace {

constexpr int kPipeError = KIV_PROCESS_PIPE_ERROR;

std::string receiveAllError(kiv_process *p) {
    std::string all;
    char buf[65536];
    for (int n; (n = kiv_process_receiveError(p, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
}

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
TEST(ErrorDirection, StandardErrorApartFromStandardOutputBothLarge) {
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

struct ErrorBytesCase {
    const char *name;
    std::string childWrites;
    std::string text;    // what receiveError gives in text mode
    std::string binary;  // and with KIV_PROCESS_BINARY
};

// The child's exact bytes on standard error, through receiveError and
// through the Error stream, in both modes; From is empty all the while.
TEST(ErrorDirection, TextModeAndBinaryAsOnFrom) {
    const std::vector<ErrorBytesCase> cases{
        {"CR LF", "x\r\ny\r\n", "x\ny\n", "x\r\ny\r\n"},
        {"lone CR", "x\ry", "x\ry", "x\ry"},
        {"trailing CR", "line\r", "line\r", "line\r"},
        {"CR CR LF", "a\r\r\nb", "a\r\nb", "a\r\r\nb"},
        {"end-of-data byte", "ab\x1a" "cd", "ab", "ab\x1a" "cd"},
    };
    for (const ErrorBytesCase &c : cases) {
        for (const bool binary : {false, true}) {
            for (const bool stream : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", text") + (stream ? ", stream" : ""));
                kiv_process *p = childRecord({"err", hex(c.childWrites), "write", hex("out")});
                const int flags = KIV_PROCESS_PIPE_FROM | kPipeError | (binary ? KIV_PROCESS_BINARY : 0);
                ASSERT_EQ(kivtest::startChild(p, flags), 1);
                std::string errors;
                if (stream) {
                    FILE *file = kiv_process_getErrorFile(p);
                    ASSERT_NE(file, nullptr);
                    EXPECT_EQ(kiv_process_getErrorFile(p), file) << "the same stream on the second request";
                    EXPECT_NE(file, kiv_process_getFromFile(p));
                    for (int ch; (ch = std::fgetc(file)) != EOF;) errors += static_cast<char>(ch);
                } else {
                    errors = receiveAllError(p);
                }
                EXPECT_EQ(hex(errors), hex(binary ? c.binary : c.text));
                EXPECT_EQ(kivtest::receiveAll(p), "out");
                char byte;
                EXPECT_EQ(kiv_process_receiveError(p, &byte, 1), 0) << "the end stays the end";
                kiv_process_closeError(p);
                EXPECT_EQ(kiv_process_receiveError(p, &byte, 1), -1);
                kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
            }
        }
    }
}

// A CR that ends what the pipe held waits for the next byte; when that is
// not an LF it is kept for the next receive, as on From.
TEST(ErrorDirection, HeldByteAfterACr) {
    kiv_process *p = childRecord({"err", hex("a\r"), "pause", "100", "err", hex("b\r\n"), "pause", "100"});
    ASSERT_EQ(kivtest::startChild(p, kPipeError), 1);
    char buf[16];
    // The CR is decided by the 'b' that comes 100 ms later, which then waits
    // in the library while the pipe holds only its LF.
    ASSERT_EQ(kiv_process_receiveError(p, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "a\r");
    EXPECT_EQ(receiveAllError(p), "b\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Without the flag there is no Error direction: the getters answer nothing,
// receiveError fails and touches no descriptor, whatever else the start
// made; bad arguments fail the same way, and a null record too.
TEST(ErrorDirection, NoDirectionAndBadArguments) {
    char buf[4];
    EXPECT_EQ(kiv_process_receiveError(nullptr, buf, 4), -1);
    EXPECT_EQ(kiv_process_getErrorFd(nullptr), 0);
    EXPECT_EQ(kiv_process_getErrorFile(nullptr), nullptr);
    kiv_process_closeError(nullptr);
    for (const int flags : {0, 3, 3 | KIV_PROCESS_ERROR_TO_FROM}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        kiv_process *p = childRecord({"pause", "200"});
        EXPECT_EQ(kiv_process_receiveError(p, buf, 4), -1) << "never started";
        ASSERT_EQ(kivtest::startChild(p, flags), 1);
        EXPECT_EQ(kiv_process_getErrorFd(p), 0);
        EXPECT_EQ(kiv_process_getErrorFile(p), nullptr);
        EXPECT_EQ(kiv_process_receiveError(p, buf, 4), -1);
        kiv_process_closeError(p);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    kiv_process *p = childRecord({"pause", "200"});
    ASSERT_EQ(kivtest::startChild(p, kPipeError), 1);
    EXPECT_EQ(kiv_process_receiveError(p, nullptr, 4), -1);
    EXPECT_EQ(kiv_process_receiveError(p, buf, -1), -1);
    EXPECT_EQ(kiv_process_receiveError(p, nullptr, 0), 0);
    EXPECT_EQ(kiv_process_receiveError(p, buf, 0), 0);
    kiv_process_closeError(p);
    kiv_process_closeError(p);  // twice does nothing
    EXPECT_EQ(kiv_process_getErrorFd(p), 0);
    EXPECT_EQ(kiv_process_getErrorFile(p), nullptr);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A worker waits in receiveError (or in the Error stream) on a child whose
// background process holds standard error; a watchdog closes Error or stops
// the record. On Linux that wakes the worker at once, which sees the end;
// the Windows runtime's wait cannot be woken, and the worker's call ends
// when the background process lets go of the pipe.
TEST(ErrorDirection, CloseFromAnotherThreadWakesAWaitingReceiveError) {
    struct Case {
        const char *name;
        bool stream;
        std::function<void(kiv_process *)> act;
    };
    const std::vector<Case> cases{
        {"closeError", false, [](kiv_process *p) { kiv_process_closeError(p); }},
        {"stop terminate", false, [](kiv_process *p) { kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE); }},
        {"stop detach", false, [](kiv_process *p) { kiv_process_stop(p, 2); }},
        {"closeError, stream", true, [](kiv_process *p) { kiv_process_closeError(p); }},
    };
    constexpr int kLingerMs = 2500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p =
            childRecord({"err", hex("ready\n"), "linger", std::to_string(kLingerMs), "pause", "400"});
        ASSERT_EQ(kivtest::startChild(p, kPipeError | KIV_PROCESS_OWN_GROUP), 1);
        char first[6];
        ASSERT_EQ(kiv_process_receiveError(p, first, sizeof first), 6);
        FILE *file = c.stream ? kiv_process_getErrorFile(p) : nullptr;
        std::atomic<int> received{-2};
        std::thread worker([&] {
            char buf[64];
            if (c.stream) received = std::fgets(buf, sizeof buf, file) == nullptr ? 0 : 1;
            else received = kiv_process_receiveError(p, buf, sizeof buf);
        });
        kivtest::sleepMs(200);  // the worker waits on the pipe by now
        const auto before = std::chrono::steady_clock::now();
        c.act(p);
        while (received == -2 && std::chrono::steady_clock::now() - before < std::chrono::seconds(1))
            kivtest::sleepMs(2);
        const double tookMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
        const bool woken = received != -2;
        std::printf("%s with a receiveError waiting: the worker returned after %.1f ms\n", c.name, tookMs);
#if !defined(_WIN32)
        EXPECT_TRUE(woken) << "the worker still waits";
#else
        (void)woken;
#endif
        worker.join();
        EXPECT_EQ(received, 0);
        EXPECT_EQ(kiv_process_getErrorFd(p), 0);
        char byte;
        EXPECT_EQ(kiv_process_receiveError(p, &byte, 1), -1);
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

// Stop in every mode and release close Error as they close From: its
// descriptor is given back (the host holds what it held before), and
// receiveError fails afterwards without a descriptor.
TEST(ErrorDirection, StopAndReleaseCloseIt) {
    for (const int mode : {KIV_PROCESS_STOP_WAIT, KIV_PROCESS_STOP_TERMINATE, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const kivtest::HostState before = kivtest::settledHostState();
        kiv_process *p = childRecord({"err", hex("e"), "take", "1"});
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_TO | kPipeError), 1);
        ASSERT_NE(kiv_process_getErrorFile(p), nullptr);
        kiv_process_stop(p, mode);
        EXPECT_EQ(kiv_process_getErrorFd(p), 0);
        EXPECT_EQ(kiv_process_getErrorFile(p), nullptr);
        char byte;
        EXPECT_EQ(kiv_process_receiveError(p, &byte, 1), -1);
        kiv_process_release(p, mode);
        kivtest::expectNothingLeft(before);
    }
    // A record whose end isAlive saw keeps its Error for receiving until
    // release, which closes it.
    const kivtest::HostState before = kivtest::settledHostState();
    kiv_process *p = childRecord({"err", hex("last words")});
    ASSERT_EQ(kivtest::startChild(p, kPipeError), 1);
    ASSERT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
    EXPECT_EQ(kiv_process_getErrorFd(p), 0) << "the getters answer only while alive";
    EXPECT_EQ(receiveAllError(p), "last words");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    kivtest::expectNothingLeft(before);
}

// A record's earlier run left its Error open (its end seen by isAlive, its
// last words unread): the next start closes it, whether it makes an Error
// of its own or not.
TEST(ErrorDirection, StartNeverHandsOutAnEarlierRunsError) {
    for (const int nextFlags : {kPipeError, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM}) {
        SCOPED_TRACE("next start's flags " + std::to_string(nextFlags));
        kiv_process *p = childRecord({"err", hex("line\n")});
        ASSERT_EQ(kivtest::startChild(p, kPipeError), 1);
        ASSERT_TRUE(kivtest::eventually([&] { return kiv_process_isAlive(p) == 0; }));
        ASSERT_EQ(kivtest::startChild(p, nextFlags), 1);
        if ((nextFlags & kPipeError) != 0) {
            EXPECT_EQ(receiveAllError(p), "line\n") << "the earlier run's Error was handed out";
        } else {
            char buf[8];
            EXPECT_EQ(kiv_process_receiveError(p, buf, sizeof buf), -1) << "the earlier run's Error is still open";
            EXPECT_EQ(kivtest::receiveAll(p), "line\n");
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// Standard error cannot both have a pipe of its own and go into From: such
// a start fails, with or without From, and leaves nothing behind; the same
// record starts afterwards.
TEST(ErrorDirection, PipeErrorWithErrorToFromFailsTheStart) {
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
