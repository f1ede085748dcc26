// Exact arguments for a batch file: on Windows the command interpreter reads
// the command line again as commands before the script sees it, so each
// argument either reaches the script exactly or the start is refused, and
// nothing of an argument ever runs. On Linux there is no such reading: a
// script gets its vector as it is.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

#ifdef _WIN32
#include "os/os.h"
#endif

namespace fs = std::filesystem;

namespace {

// The script prints each argument as KIVARG=[...], then END; its file is
// echo_args.bat (and echo_args.cmd) in a directory of the test's own, which
// is also the child's directory, so that a command that ran would leave its
// marker file there.
#ifdef _WIN32
// %~1 is the argument as the script reads it (its quotes, if any, taken
// off); inside the quotes of set "..." nothing of it is a command.
const char kScript[] =
    "@echo off\r\n"
    ":next\r\n"
    "if [%1]==[] goto done\r\n"
    "set \"KIVARG=[%~1]\"\r\n"
    "set KIVARG\r\n"
    "shift\r\n"
    "goto next\r\n"
    ":done\r\n"
    "echo END\r\n";
#else
const char kScript[] =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf 'KIVARG=[%s]\\n' \"$a\"; done\n"
    "echo END\n";
#endif

struct ScriptDirectory {
    fs::path path;
    ScriptDirectory() : path(fs::temp_directory_path() / "kiv-batch-arguments") {
        fs::remove_all(path);
        fs::create_directories(path);
        for (const char *name : {"echo_args.bat", "echo_args.cmd"}) write(name);
#ifndef _WIN32
        // Here the names are files of their own, as written.
        for (const char *name : {"echo_args.bat.", "echo_args.BaT ", "echo_args.CMD"}) write(name);
#endif
    }
    ~ScriptDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    void write(const char *name) const {
        std::ofstream(path / name, std::ios::binary) << kScript;
        fs::permissions(path / name, fs::perms::owner_all);
    }
    bool marked() const { return fs::exists(path / "marker"); }
};

enum class Windows { Exact, Refused };

struct Payload {
    const char *name;
    std::string text;
    Windows outcome;  // on Linux every payload is exact
};

// Each command that a payload would run leaves "marker" in the child's
// directory and prints INJECTED.
const std::vector<Payload> kPayloads{
    {"Ordinary", "Plain letters 0123456789 -_.,:/\\=+@ and spaces", Windows::Exact},
    {"Bare", "a-b_c.d:e/f\\g+h@i", Windows::Exact},
    {"ArgumentSeparators", "a,b;c=d", Windows::Exact},
    {"Empty", "", Windows::Exact},
    {"Blank", " ", Windows::Exact},
    {"Tab", "a\tb", Windows::Exact},
    {"Ampersand", "a&b", Windows::Exact},
    {"AmpersandCommand", "a&echo INJECTED>marker", Windows::Exact},
    {"Pipe", "a|b", Windows::Exact},
    {"PipeCommand", "a|echo INJECTED>marker", Windows::Exact},
    {"Redirection", "a>b", Windows::Exact},
    {"Caret", "a^b", Windows::Exact},
    {"CaretAmpersand", "^&echo INJECTED>marker", Windows::Exact},
    {"Parentheses", "(x) & (echo INJECTED>marker)", Windows::Exact},
    {"TrailingBackslash", "dir\\", Windows::Exact},
    {"TrailingBackslashWithBlank", "a b\\", Windows::Exact},
    {"QuoteCalc", "\"&calc", Windows::Refused},
    {"QuoteCommand", "\"&echo INJECTED>marker", Windows::Refused},
    {"EscapedQuoteCommand", "\\\"&echo INJECTED>marker", Windows::Refused},
    {"CaretQuoteCommand", "^\"&echo INJECTED>marker", Windows::Refused},
    {"InnerQuote", "a\"b", Windows::Refused},
    {"Variable", "%PATH%", Windows::Refused},
    {"Substring", "%CD:~0,1%", Windows::Refused},
    {"DelayedVariable", "!x!", Windows::Refused},
    {"CarriageReturn", "a\rb", Windows::Refused},
    {"LineFeedCommand", "a\necho INJECTED>marker", Windows::Refused},
    {"ControlZ", "a\x1a" "b", Windows::Refused},
};

bool refusedHere(const Payload &payload) {
#ifdef _WIN32
    return payload.outcome == Windows::Refused;
#else
    (void)payload;
    return false;
#endif
}

struct Program {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const Program &p) { return os << p.name; }
    const char *file;  // as the record names it
    // Under Wine the interpreter does not find a script by a name that the
    // file system would trim: the start runs the interpreter all the same.
    bool wineFindsIt;
};

std::string report(const std::vector<std::string> &arguments) {
    std::string text;
    for (const std::string &a : arguments) text += "KIVARG=[" + a + "]\n";
    return text + "END\n";
}

// The script's output with its line ends as LF: the interpreter writes CR
// LF, and the bytes are received unchanged, so that a payload's 0x1A does not
// end the data.
std::string received(kiv_process *p) {
    std::string output = kivtest::receiveAll(p);
    for (std::size_t at; (at = output.find("\r\n")) != std::string::npos;) output.erase(at, 1);
    return output;
}

bool injected(const std::string &output) {
    for (const std::string &line : kivtest::lines(output))
        if (line.rfind("INJECTED", 0) == 0) return true;
    return false;
}

kiv_process *scriptRecord(const ScriptDirectory &scripts, const char *file, const std::vector<std::string> &arguments) {
    const std::string program = (scripts.path / file).string();
    std::vector<const char *> argv{program.c_str()};
    for (const std::string &a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    kiv_process *p = kiv_process_createv(argv.data());
    if (p != nullptr) kiv_process_setDirectory(p, scripts.path.string().c_str());
    return p;
}

constexpr int kFlags = KIV_PROCESS_EXACT_ARGUMENTS | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY;

class BatchArguments : public ::testing::TestWithParam<Program> {
protected:
    ScriptDirectory scripts;

    kiv_process *record(const std::vector<std::string> &arguments) const {
        return scriptRecord(scripts, GetParam().file, arguments);
    }
};

// Every payload that can be written reaches the script exactly, in one
// vector (so that a payload that ends the quoting early shows in the ones
// after it), with a plain argument before and after.
TEST_P(BatchArguments, WritablePayloadsReachTheScriptExactly) {
    std::vector<std::string> arguments{"first"};
    for (const Payload &payload : kPayloads)
        if (!refusedHere(payload)) arguments.push_back(payload.text);
    arguments.push_back("last");
    kiv_process *p = record(arguments);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kivtest::startChild(p, kFlags), 1) << kiv_process_getStartError(p);
    const std::string output = received(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_FALSE(injected(output)) << output;
    EXPECT_FALSE(scripts.marked());
    if (kivtest::underWine() && !GetParam().wineFindsIt && output.find("END\n") == std::string::npos) return;
    EXPECT_EQ(output, report(arguments));
}

// A payload that cannot be written fails the start with EINVAL and runs
// nothing, between plain arguments that alone would start. (That a refused
// start leaves nothing behind is the refusal path's own test, in
// ExactArgumentsProgram.)
TEST_P(BatchArguments, UnwritablePayloadsAreRefused) {
#ifndef _WIN32
    GTEST_SKIP() << "no program here is read by a command interpreter: every payload is exact";
#endif
    for (const Payload &payload : kPayloads) {
        if (!refusedHere(payload)) continue;
        SCOPED_TRACE(payload.name);
        kiv_process *p = record({"first", payload.text, "last"});
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kiv_process_start(p, kFlags), 0);
        EXPECT_EQ(kiv_process_getStartError(p), EINVAL);
        EXPECT_EQ(kiv_process_isAlive(p), 0);
        EXPECT_EQ(p->fromHandle, nullptr);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        EXPECT_FALSE(scripts.marked());
    }
}

// Without the flag the line is the host's own text on every platform: here
// its own quotes group two words into one argument.
TEST(BatchArgumentsWithoutTheFlag, TheLineIsTheHostsText) {
    const ScriptDirectory scripts;
    kiv_process *p = scriptRecord(scripts, "echo_args.bat", {"\"two words\"", "x"});
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
    const std::string output = received(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(output, report({"two words", "x"}));
}

INSTANTIATE_TEST_SUITE_P(BatchArguments, BatchArguments,
                         ::testing::Values(Program{"Bat", "echo_args.bat", true},
                                           Program{"UpperCmd", "echo_args.CMD", true},
                                           Program{"TrailingDot", "echo_args.bat.", false},
                                           Program{"MixedCaseTrailingBlank", "echo_args.BaT ", false}),
                         [](const ::testing::TestParamInfo<Program> &named) { return std::string(named.param.name); });

#ifdef _WIN32
// Which names the kernel starts through the command interpreter: decided
// by the name as the file system reads it.
TEST(BatchFileNames, ByTheNameTheFileSystemOpens) {
    struct Name {
        const char *program;
        bool batch;
    };
    const Name names[] = {
        {"x.bat", true},          {"X.BAT", true},          {"x.Cmd", true},        {"C:\\dir\\x.bat", true},
        {"x.bat.", true},         {"x.BaT ", true},         {"x.cmd. . ", true},    {"dir/x.cmd", true},
        {"C:x.bat", true},        {"x.bat::$DATA", true},   {"x.bat:stream", true}, {"\\\\host\\share\\x.bat", true},
        {"x", false},             {"x.exe", false},         {"x.bat.exe", false},   {"x.batch", false},
        {"dir.bat\\x", false},    {"dir.bat\\x.exe", false}, {"xbat", false},        {"x.com", false},
        {"C:\\dir.cmd\\", false}, {"", false},
    };
    for (const Name &n : names) EXPECT_EQ(kiv::os::runsThroughCommandInterpreter(n.program), n.batch) << n.program;
}
#endif

}  // namespace
