// Starting children: the command line they see, what they inherit, which
// pipes exist, and that the host's standard streams never move.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "os/os.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include "failing_allocations.h"
#include "test_support.h"

using namespace kiv::os;
using kivtest::childRecord;
using kivtest::receiveAll;

namespace {

std::string handles() {
    return std::to_string(reinterpret_cast<std::uintptr_t>(GetStdHandle(STD_INPUT_HANDLE))) + " " +
           std::to_string(reinterpret_cast<std::uintptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)));
}

// The arguments that the child received after its "args" command, decoded.
std::vector<std::string> argumentsSeen(const std::vector<std::string> &given) {
    std::vector<std::string> args{"args"};
    args.insert(args.end(), given.begin(), given.end());
    kiv_process *p = childRecord(args);
    EXPECT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    std::vector<std::string> seen;
    for (const std::string &line : kivtest::lines(receiveAll(p))) seen.push_back(kivtest::unhex(line));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    return seen;
}

struct ArgvCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const ArgvCase &c) { return os << c.name; }
    std::vector<std::string> given;
    std::vector<std::string> seen;
};

class LaunchArgv : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(LaunchArgv, ChildSeesTheUnquotedLineSplit) {
    EXPECT_EQ(argumentsSeen(GetParam().given), GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    Launch, LaunchArgv,
    ::testing::Values(
        ArgvCase{"PlainWords", {"plain", "words", "3"}, {"plain", "words", "3"}},
        ArgvCase{"EmptyStringVanishes", {"", "x", ""}, {"x"}},
        ArgvCase{"SpaceSplits", {"a b", "c\td"}, {"a", "b", "c", "d"}},
        ArgvCase{"TabAloneSplits", {"plain", "c\td"}, {"plain", "c", "d"}},
        ArgvCase{"QuotesGroup", {"\"quoted", "words\""}, {"quoted words"}},
        ArgvCase{"OddBackslashesQuoteLiteral", {"a\\\"b", "x\\\\\\\"y"}, {"a\"b", "x\\\"y"}},
        ArgvCase{"EvenBackslashesThenQuote", {"a\\\\\"b", "c\""}, {"a\\b c"}},
        ArgvCase{"OtherBackslashesLiteral", {"back\\slash", "end\\\\"}, {"back\\slash", "end\\\\"}}),
    [](const ::testing::TestParamInfo<ArgvCase> &param) { return std::string(param.param.name); });

struct FlagsCase {
    int flags;
    friend std::ostream &operator<<(std::ostream &os, const FlagsCase &c) { return os << c.flags; }
    bool to;
    bool from;
};

class LaunchFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(LaunchFlags, MakeOnlyTheRequestedPipes) {
    const FlagsCase c = GetParam();
    // With no To pipe the child would read the host's input: it reads nothing.
    kiv_process *p = childRecord({"write", "6f6b", "exit", "0"});
    ASSERT_EQ(kivtest::startChild(p, c.flags), 1);
    EXPECT_EQ(p->alive, 1);
    EXPECT_NE(p->process, nullptr);
    EXPECT_EQ(p->toHandle != nullptr, c.to);
    EXPECT_EQ(p->fromHandle != nullptr, c.from);
    EXPECT_EQ(p->toFd > 2, c.to);
    EXPECT_EQ(p->fromFd > 2, c.from);
    if (!c.to) {
        EXPECT_EQ(p->toFd, 0);
    }
    if (!c.from) {
        EXPECT_EQ(p->fromFd, 0);
    }
    if (c.from) {
        EXPECT_EQ(receiveAll(p), "ok");
    }
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

INSTANTIATE_TEST_SUITE_P(Launch, LaunchFlags,
                         ::testing::Values(FlagsCase{0, false, false}, FlagsCase{1, true, false},
                                           FlagsCase{2, false, true}, FlagsCase{3, true, true},
                                           FlagsCase{4, false, false}, FlagsCase{7, true, true}),
                         [](const ::testing::TestParamInfo<FlagsCase> &param) {
                             return "Flags" + std::to_string(param.param.flags);
                         });

#ifdef _WIN32
// The child reports which of these handle values are valid in it.
std::string handlesHeldByChild(const std::vector<void *> &values) {
    std::vector<std::string> args{"handles"};
    for (void *v : values) {
        char text[32];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v)));
        args.push_back(text);
    }
    kiv_process *p = childRecord(args);
    EXPECT_EQ(kivtest::startChild(p, 3), 1);
    const std::string seen = receiveAll(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    return seen;
}
#endif

TEST(Launch, ChildHoldsOnlyItsStandardStreams) {
    kiv_process *first = childRecord({"count"});
    ASSERT_EQ(kivtest::startChild(first, 3), 1);
#ifdef _WIN32
    EXPECT_EQ(handlesHeldByChild({first->toHandle, first->fromHandle}), "00\n");
#else
    kiv_process *second = childRecord({"fds", "pause", "3000"});
    ASSERT_EQ(kivtest::startChild(second, 3), 1);
    EXPECT_EQ(kivtest::receiveLine(second), "fds 0 1 2\n");
#endif
    // The first child's input ends as soon as the host closes its end, while
    // the second child still runs: nobody else holds that pipe.
    const auto before = std::chrono::steady_clock::now();
    kiv_process_closeTo(first);
    EXPECT_EQ(receiveAll(first), "0\n");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
    kiv_process_release(first, KIV_PROCESS_STOP_WAIT);
#ifndef _WIN32
    kiv_process_release(second, KIV_PROCESS_STOP_TERMINATE);
#endif
}

// A pipe of the host's own, made the way a host makes one to pass on (an
// inheritable handle; a descriptor without close-on-exec), and one kept to
// itself.
struct HostPipe {
    explicit HostPipe(bool inheritable) {
#ifdef _WIN32
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, inheritable ? TRUE : FALSE};
        ::CreatePipe(&readEnd, &writeEnd, &attributes, 0);
#else
        int fds[2] = {-1, -1};
        if (pipe2(fds, inheritable ? 0 : O_CLOEXEC) == 0) {
            readEnd = reinterpret_cast<void *>(static_cast<std::intptr_t>(fds[0]));
            writeEnd = reinterpret_cast<void *>(static_cast<std::intptr_t>(fds[1]));
        }
#endif
    }
    ~HostPipe() {
        closeWriteEnd();
        closeEnd(readEnd);
    }
    void closeWriteEnd() {
        closeEnd(writeEnd);
        writeEnd = nullptr;
    }
    // Reads until the end of the pipe: true when it came, with nothing before it.
    bool readsTheEnd() const {
        char byte = 0;
#ifdef _WIN32
        DWORD got = 0;
        return !::ReadFile(readEnd, &byte, 1, &got, nullptr) && got == 0;
#else
        return read(static_cast<int>(reinterpret_cast<std::intptr_t>(readEnd)), &byte, 1) == 0;
#endif
    }
    // What the child's "handles" or "fds" command names this end by.
    std::string name(void *end) const {
#ifdef _WIN32
        char text[32];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(end)));
        return text;
#else
        return std::to_string(reinterpret_cast<std::intptr_t>(end));
#endif
    }
    static void closeEnd(void *end) {
        if (end == nullptr) return;
#ifdef _WIN32
        ::CloseHandle(end);
#else
        close(static_cast<int>(reinterpret_cast<std::intptr_t>(end)));
#endif
    }
    void *readEnd = nullptr;
    void *writeEnd = nullptr;
    HostPipe(const HostPipe &) = delete;
    HostPipe &operator=(const HostPipe &) = delete;
};

// Whether the child holds each of the host's ends: on Windows by handle
// value, on Linux by descriptor number.
std::vector<bool> heldByChild(int flags, const std::vector<void *> &ends, const HostPipe &any) {
    std::vector<std::string> args;
#ifdef _WIN32
    args.push_back("handles");
    for (void *end : ends) args.push_back(any.name(end));
#else
    args.push_back("fds");
#endif
    kiv_process *p = childRecord(args);
    EXPECT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | flags), 1);
    const std::string seen = receiveAll(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    std::vector<bool> held;
    for (std::size_t i = 0; i < ends.size(); ++i) {
#ifdef _WIN32
        held.push_back(i < seen.size() && seen[i] == '1');
#else
        held.push_back((seen.substr(0, seen.size() - 1) + " ").find(" " + any.name(ends[i]) + " ") != std::string::npos);
#endif
    }
    return held;
}

// The host's own inheritable pipe reaches the child only when the host asks
// for every inheritable handle; one it kept to itself never does.
TEST(Launch, HostHandlesReachTheChildOnlyWhenAsked) {
    const HostPipe inheritable(true), kept(false);
    struct Case {
        const char *name;
        int flags;
        std::vector<bool> held;  // inheritable read, write; kept read, write
    } cases[] = {
        {"by default", 0, {false, false, false, false}},
        {"with KIV_PROCESS_INHERIT_HANDLES", KIV_PROCESS_INHERIT_HANDLES, {true, true, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(heldByChild(c.flags, {inheritable.readEnd, inheritable.writeEnd, kept.readEnd, kept.writeEnd},
                              inheritable),
                  c.held);
    }
}

// A host that closes the write end of its own inheritable pipe reads the end
// at once, though a child it started since sleeps on; with
// KIV_PROCESS_INHERIT_HANDLES the child holds the pipe until it ends. The
// child's own pipes, and the host's standard handles where it has none,
// still reach it either way.
TEST(Launch, HostsOwnPipeEndsWithoutWaitingForTheChild) {
    constexpr int kSleepMs = 1500;
    for (const int flags : {0, KIV_PROCESS_INHERIT_HANDLES}) {
        for (const int pipes : {0, KIV_PROCESS_PIPE_FROM, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", pipes " + std::to_string(pipes));
            HostPipe own(true);
            kiv_process *p = childRecord({"pause", std::to_string(kSleepMs)});
            ASSERT_EQ(kivtest::startChild(p, flags | pipes), 1);
            const auto before = std::chrono::steady_clock::now();
            own.closeWriteEnd();
            EXPECT_TRUE(own.readsTheEnd());
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
            std::printf("[ MEASURED ] host's own pipe, flags %d, pipes %d: its end read after %lld ms\n", flags, pipes,
                        static_cast<long long>(ms));
            if (flags == 0) {
                EXPECT_LT(ms, kSleepMs / 2);
            } else {
                EXPECT_GE(ms, kSleepMs / 2);
            }
            kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
        }
    }
}

TEST(Launch, StartOnAliveRecordChangesNothing) {
    kiv_process *p = childRecord({"drain"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    const kiv_process before = *p;
    EXPECT_EQ(kiv_process_start(p, 3), 0);
    EXPECT_TRUE(kivtest::sameFields(before, *p));
    EXPECT_EQ(kiv_process_isAlive(p), 1);
    EXPECT_EQ(kiv_process_start(nullptr, 3), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Launch, MissingProgramFailsAndRestoresStandardStreams) {
    const kivtest::HostState before;
    const std::string table = handles();
    kiv_process *p = kiv_process_create("kiv-no-such-program-anywhere", "x", nullptr);
    for (int flags : {0, 1, 2, 3}) {
        EXPECT_EQ(kiv_process_start(p, flags), 0);
        EXPECT_EQ(p->alive, 0);
        EXPECT_EQ(p->toHandle, nullptr);
        EXPECT_EQ(p->fromHandle, nullptr);
        EXPECT_EQ(p->toFd, 0);
        EXPECT_EQ(p->fromFd, 0);
    }
    EXPECT_EQ(handles(), table);
    kivtest::expectNothingLeft(before);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(Launch, SuccessRestoresStandardStreams) {
    const std::string streams = kivtest::standardStreams();
    const std::string table = handles();
    kiv_process *p = childRecord({"exit", "0"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_EQ(kivtest::standardStreams(), streams);
    EXPECT_EQ(handles(), table);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Every allocation of a start fails in turn: start gives 0, the standard
// streams are back, no descriptor is left and no child runs on; with
// changes to the environment, whose block the start makes, too.
TEST(Launch, EachFailedAllocationFailsCleanly) {
    const std::string table = handles();
    const kivtest::HostState before;
    const char *changes[] = {"KIV_ADDED=1", "PATH", nullptr};
    long failuresWithout = 0;
    for (const bool changed : {false, true}) {
        // Named in the messages: gtest's trace makes handles of its own on Windows.
        const char *label = changed ? "environment changed" : "host's environment";
        kiv_process *p = childRecord({"exit", "0"});
        if (changed) {
            ASSERT_EQ(kiv_process_changeEnvironment(p, changes), 1);
        }
        const long failures = kivtest::failEachAllocationInTurn([&](long n) {
            if (kivtest::withAllocationFailing(n, [&] { return kiv_process_start(p, 3); }) == 1) return true;
            EXPECT_EQ(p->alive, 0) << label;
            EXPECT_EQ(handles(), table) << label;
            EXPECT_EQ(kivtest::HostState().changesSince(before), "") << label << ", allocation " << n;
            return false;
        });
        EXPECT_GE(failures, 1) << label;
        if (changed) {
            EXPECT_GT(failures, failuresWithout) << "the changed environment is made by the start";
        }
        failuresWithout = failures;
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    kivtest::expectNothingLeft(before);
}

}  // namespace
