// The command line as the child sees it: the library joins the record's
// strings with spaces and quotes nothing, so a string may carry any line.
// Windows decides twice: its kernel picks the program (a quoted name ends at
// the next quote, an unquoted one at the first blank) and the C runtime
// builds the child's argv. Every line below gives the same program and the
// same vector on Linux and on Windows; the vectors were taken from runs on
// Windows (under Wine) of the 32-bit product with the MinGW test child.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

namespace {

// "@" stands for the test child's path, in a line and in what it prints.
std::string withChild(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '@') out += kivtest::childPath();
        else out += c;
    }
    return out;
}

struct LineCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const LineCase &c) { return os << c.name; }
    std::string line;                // the record's one string, so the line is this and a space
    std::vector<std::string> seen;   // what the child prints, one string per line
};

class CommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, ChildRunsAndSeesTheRuntimesVector) {
    const std::string line = withChild(GetParam().line);
    kiv_process *p = kiv_process_create(line.c_str(), nullptr);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1) << line;
    std::vector<std::string> seen;
    for (const std::string &l : kivtest::lines(kivtest::receiveAll(p))) seen.push_back(kivtest::unhex(l));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    std::vector<std::string> expected;
    for (const std::string &s : GetParam().seen) expected.push_back(withChild(s));
    EXPECT_EQ(seen, expected) << line;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandLine,
    ::testing::Values(
        LineCase{"Plain", "@ args a b", {"a", "b"}},
        LineCase{"RunsOfBlanks", "@  \targs \t a\t\tb  ", {"a", "b"}},
        LineCase{"TabEndsTheProgram", "@\targs a", {"a"}},
        LineCase{"QuotesGroup", "@ args \"a b\" c", {"a b", "c"}},
        LineCase{"EmptyQuotes", "@ args a \"\" b", {"a", "", "b"}},
        LineCase{"DoubledQuoteInsideQuotes", "@ args \"a\"\"b\"", {"a\"b"}},
        LineCase{"DoubledQuoteKeepsQuoting", "@ args \"a\"\"b c\" d", {"a\"b c", "d"}},
        LineCase{"TripleQuoteInside", "@ args \"a\"\"\"b c\"", {"a\"b", "c "}},
        LineCase{"DoubledQuoteOutside", "@ args a\"\"b", {"ab"}},
        LineCase{"ThreeQuotes", "@ args \"\"\"a b", {"\"a b "}},
        LineCase{"FourQuotes", "@ args \"\"\"\"a b", {"\"a", "b"}},
        LineCase{"FiveQuotes", "@ args \"\"\"\"\"a b", {"\"\"a b "}},
        LineCase{"SixQuotes", "@ args \"\"\"\"\"\"a b", {"\"\"a", "b"}},
        LineCase{"SevenQuotes", "@ args \"\"\"\"\"\"\"a b", {"\"\"\"a b "}},
        LineCase{"QuoteOpenAtTheEnd", "@ args a \"b", {"a", "b "}},
        LineCase{"TabInsideQuotes", "@ args \"a\tb\"", {"a\tb"}},
        LineCase{"OddBackslashesQuoteLiteral", "@ args a\\\"b x\\\\\\\"y", {"a\"b", "x\\\"y"}},
        LineCase{"EvenBackslashesThenQuote", "@ args a\\\\\"b c\"", {"a\\b c"}},
        LineCase{"BackslashesInsideQuotes", "@ args \"a\\\\\" \"b\\\"c\"", {"a\\", "b\"c"}},
        LineCase{"OtherBackslashesLiteral", "@ args back\\slash end\\\\", {"back\\slash", "end\\\\"}},
        LineCase{"BackslashAtTheEndInQuotes", "@ args \"a\\", {"a\\ "}},
        LineCase{"QuotedProgram", "\"@\" program args a", {"@", "a"}},
        LineCase{"QuotedProgramRunsOn", "\"@\"x program args a", {"@x", "a"}},
        LineCase{"QuotedProgramThenTab", "\"@\"\tprogram args a", {"@", "a"}},
        LineCase{"QuotedProgramDoubledQuote", "\"@\"\"x\" program args a", {"@\"x", "a"}},
        LineCase{"ProgramEvenBackslashesThenQuote", "\"@\"\\\\\"x\" program args a", {"@\\x", "a"}},
        LineCase{"ProgramOddBackslashesQuoteLiteral", "\"@\"\\\"x program args a", {"@\"x", "a"}},
        LineCase{"ProgramOtherBackslashesLiteral", "\"@\"\\\\x program args a", {"@\\\\x", "a"}},
        LineCase{"UnquotedProgram", "@ program", {"@"}}),
    [](const ::testing::TestParamInfo<LineCase> &param) { return std::string(param.param.name); });

// Lines that Windows refuses to start: white space before the program name,
// and a quote that does not open the name (it is then part of the name, and
// no such file exists). Linux refuses them alike.
TEST(CommandLine, LinesWindowsRefusesFailToStart) {
    for (const std::string line : {" @ args a", "\t@ args a", "@\"\" args a", "", "\"\" args a"}) {
        const std::string full = withChild(line);
        kiv_process *p = kiv_process_create(full.c_str(), nullptr);
        EXPECT_EQ(kiv_process_start(p, KIV_PROCESS_PIPE_FROM), 0) << "[" << full << "]";
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
}

}  // namespace
