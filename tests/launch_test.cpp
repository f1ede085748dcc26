// Starting children: the command line they see, what they inherit, which
// pipes exist, and that the host's standard streams never move.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "os.h"
#ifndef _WIN32
#include "handle.h"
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
    EXPECT_EQ(kivtest::receiveLine(second), "fds 0 1 2" + kivtest::spaced(kivtest::inheritedDescriptors()) + "\n");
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

// A handle that the host made inheritable reaches the child (at its own
// number on Linux); its non-inheritable twin does not.
TEST(Launch, InheritableHandlesReachTheChild) {
    SECURITY_ATTRIBUTES inheritable;
    inheritable.nLength = sizeof inheritable;
    inheritable.lpSecurityDescriptor = nullptr;
    inheritable.bInheritHandle = TRUE;
    HANDLE inheritedRead = nullptr, inheritedWrite = nullptr, privateRead = nullptr, privateWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&inheritedRead, &inheritedWrite, &inheritable, 0));
    ASSERT_TRUE(CreatePipe(&privateRead, &privateWrite, nullptr, 0));
#ifdef _WIN32
    EXPECT_EQ(handlesHeldByChild({inheritedRead, privateRead}), "10\n");
#else
    const int inheritedFd = static_cast<kiv::os::posix::Handle *>(inheritedRead)->fd;
    const int inheritedWriteFd = static_cast<kiv::os::posix::Handle *>(inheritedWrite)->fd;
    kiv_process *p = childRecord({"fds"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    const std::string seen = receiveAll(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    std::vector<int> expected{0, 1, 2, inheritedFd, inheritedWriteFd};
    for (int fd : kivtest::inheritedDescriptors()) expected.push_back(fd);
    std::sort(expected.begin(), expected.end());
    std::istringstream child(seen.substr(4));
    std::vector<int> got;
    for (int fd; child >> fd;) got.push_back(fd);
    EXPECT_EQ(got, expected) << seen;
#endif
    for (HANDLE h : {inheritedRead, inheritedWrite, privateRead, privateWrite}) CloseHandle(h);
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
