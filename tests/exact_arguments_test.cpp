// KIV_PROCESS_EXACT_ARGUMENTS: the child's argv is the record's vector,
// program included, whatever the strings hold.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

namespace {

using kivtest::startChild;

struct VectorCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const VectorCase &c) { return os << c.name; }
    std::vector<std::string> arguments;  // after the program and the child's "args"
};

class ExactArguments : public ::testing::TestWithParam<VectorCase> {};

// The child prints its argv[0], then every argument after "args", each as
// one hex line.
TEST_P(ExactArguments, ChildReceivesTheVectorAsItIs) {
    std::vector<const char *> vector{kivtest::childPath(), "program", "args"};
    for (const std::string &a : GetParam().arguments) vector.push_back(a.c_str());
    vector.push_back(nullptr);
    kiv_process *p = kiv_process_createv(vector.data());
    ASSERT_EQ(startChild(p, KIV_PROCESS_EXACT_ARGUMENTS | KIV_PROCESS_PIPE_FROM), 1);
    std::vector<std::string> seen;
    for (const std::string &l : kivtest::lines(kivtest::receiveAll(p))) seen.push_back(kivtest::unhex(l));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    std::vector<std::string> expected{kivtest::childPath()};
    expected.insert(expected.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    ExactArguments, ExactArguments,
    ::testing::Values(
        VectorCase{"None", {}},
        VectorCase{"TwoWords", {"two words", "x"}},
        VectorCase{"Empty", {"", "a", "", ""}},
        VectorCase{"OnlyBlanks", {" ", "\t", "  \t "}},
        VectorCase{"EmbeddedQuote", {"a\"b", "\"", "\"\"", "\"quoted\""}},
        VectorCase{"TrailingBackslashBeforeNext", {"my dir\\", "next"}},
        VectorCase{"TrailingBackslashesQuoted", {"a b\\\\", "c\\ d\\\\\\"}},
        VectorCase{"BackslashesBeforeQuote", {"a\\\"b", "a\\\\\"b", "\\\\\\\"", "\\"}},
        VectorCase{"BackslashesAlone", {"\\\\server\\share\\", "C:\\dir\\file", "\\\\"}},
        VectorCase{"Tabs", {"tab\there", "\ttab", "tab\t"}},
        VectorCase{"LeadingAndTrailingBlanks", {" lead", "trail ", " both "}},
        VectorCase{"ShellCharacters", {"*", "?", "$HOME", "%PATH%", "'single'", "a|b", "a>b", "a&b", "^", "`x`", ";"}},
        VectorCase{"HighBytes", {"\xc3\xa9t\xc3\xa9", "\x7f\x80\xff"}},
        VectorCase{"LongWithQuotes", {std::string(3000, '"') + std::string(3000, '\\') + " " + std::string(10, '\\')}}),
    [](const ::testing::TestParamInfo<VectorCase> &named) { return std::string(named.param.name); });

// The program name is read by a rule that has no escapes: a name holding a
// double quote cannot be written, and the start fails rather than run
// another program or pass another vector.
TEST(ExactArgumentsProgram, NameWithAQuoteFailsTheStart) {
    const kivtest::HostState before;
    const std::string program = std::string(kivtest::childPath()) + "\"x";
    kiv_process *p = kiv_process_create(program.c_str(), "args", nullptr);
    EXPECT_EQ(kiv_process_start(p, KIV_PROCESS_EXACT_ARGUMENTS | KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM), 0);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(p->toHandle, nullptr);
    EXPECT_EQ(p->fromHandle, nullptr);
    EXPECT_EQ(p->group, nullptr);
    kivtest::expectNothingLeft(before);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Without the flag the vector is joined with spaces as always.
TEST(ExactArgumentsProgram, WithoutTheFlagTheLineIsJoined) {
    kiv_process *p = kiv_process_create(kivtest::childPath(), "args", "two words", nullptr);
    ASSERT_EQ(startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(kivtest::receiveAll(p), kivtest::hex("two") + "\n" + kivtest::hex("words") + "\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace
