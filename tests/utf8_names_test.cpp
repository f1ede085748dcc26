// KIV_PROCESS_UTF8: a program, arguments, a directory and variables given as
// UTF-8 reach the child as those characters, also outside the ANSI code page
// (on Windows through the kernel's wide calls). On Linux the flag changes
// nothing: the bytes pass as they are, and the same round trips hold.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "kiv_process.hpp"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// Accented and CJK letters and an emoji (a pair of UTF-16 units), with
// blanks, so that the folder's name needs quoting on a command line.
const std::string kEmoji = "\xf0\x9f\x98\x80";
const std::string kFolderName = "kiv Zo\xc3\xab_\xe6\x97\xa5\xe6\x9c\xac_" + kEmoji;
const std::string kValue = "\xc3\x9cn\xc3\xaf\x63\xc3\xb6\x64\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 " + kEmoji;

constexpr int kPipes = KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY;

// The test child, copied into a folder of that name, which is also the
// child's directory; removed at the end. The name is the folder's own per
// run, so that two suites at once do not share it.
struct Utf8Folder {
    fs::path path;
    std::string program;  // the copy's path in UTF-8
    Utf8Folder()
        : path(fs::temp_directory_path() /
               fs::u8path(kFolderName + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
        fs::remove_all(path);
        fs::create_directories(path);
        const fs::path copy = path / fs::path(kivtest::childPath()).filename();
        fs::copy_file(kivtest::childPath(), copy);
        program = copy.u8string();
    }
    ~Utf8Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// While it lives, the host's own environment holds the variable, in the
// kernel's block on Windows (which the runtime's narrow copy would take
// through the ANSI code page).
struct HostVariable {
    std::string name;
    HostVariable(const std::string &variable, const std::string &value) : name(variable) {
#ifdef _WIN32
        SetEnvironmentVariableW(wide(variable).c_str(), wide(value).c_str());
#else
        setenv(variable.c_str(), value.c_str(), 1);
#endif
    }
    ~HostVariable() {
#ifdef _WIN32
        SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
        unsetenv(name.c_str());
#endif
    }
#ifdef _WIN32
    static std::wstring wide(const std::string &utf8) { return fs::u8path(utf8).wstring(); }
#endif
};

kiv_process *record(const std::vector<std::string> &argv) {
    std::vector<const char *> entries;
    for (const std::string &a : argv) entries.push_back(a.c_str());
    entries.push_back(nullptr);
    return kiv_process_createv(entries.data());
}

// The child's hex lines, decoded ("unset" kept as it is).
std::vector<std::string> report(kiv_process *p) {
    std::vector<std::string> entries;
    for (std::string line : kivtest::lines(kivtest::receiveAll(p))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        entries.push_back(line == "unset" ? line : kivtest::unhex(line));
    }
    return entries;
}

bool giveAsAChange(kiv_process *p, const std::string &variable) {
    const char *changes[] = {variable.c_str(), nullptr};
    return kiv_process_changeEnvironment(p, changes) == 1;
}

bool giveInAWholeEnvironment(kiv_process *p, const std::string &variable) {
    const char *environment[] = {variable.c_str(), "KIV_OTHER=x", nullptr};
    return kiv_process_setEnvironment(p, environment) == 1;
}

// How the start writes the line, and how the record gives the child its
// variable: as a change to the host's environment (which the start then
// reads wide on Windows), or in a whole environment of its own. Without
// exact arguments the line is the host's own text: entries with no blank.
struct RoundTrip {
    const char *name;
    int flags;
    std::function<bool(kiv_process *, const std::string &)> give;
    bool keepsTheHosts;  // the child gets the host's variables besides
    std::vector<std::string> arguments;
};

const std::vector<std::string> kExactArguments{"Zo\xc3\xab", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", kEmoji,
                                               "with blank " + kEmoji, "back\\slash \"quote\"", ""};
const std::vector<std::string> kPlainArguments{"Zo\xc3\xab", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", kEmoji};

const RoundTrip kRoundTrips[] = {
    {"ExactAsAChange", KIV_PROCESS_EXACT_ARGUMENTS, giveAsAChange, true, kExactArguments},
    {"ExactInAWholeEnvironment", KIV_PROCESS_EXACT_ARGUMENTS, giveInAWholeEnvironment, false, kExactArguments},
    {"HostLineAsAChange", 0, giveAsAChange, true, kPlainArguments},
    {"HostLineInAWholeEnvironment", 0, giveInAWholeEnvironment, false, kPlainArguments},
};

// The program, found by its UTF-8 name in a folder of such a name, prints
// its variables (the record's, and one of the host's that a change keeps),
// its directory and its arguments as the system holds them (wide on
// Windows) in UTF-8: each as it was given.
TEST(Utf8Names, RoundTripThroughAChildInAUtf8Folder) {
    const Utf8Folder folder;
    const HostVariable hosts("KIV_UTF8_HOST", kFolderName);
    for (const RoundTrip &c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        // The host's own line quotes the folder's blank itself.
        const std::string program = c.flags != 0 ? folder.program : "\"" + folder.program + "\"";
        std::vector<std::string> argv{program, "wvar", "KIV_UTF8_VALUE", "wvar", "KIV_UTF8_HOST", "wcwd", "wargs"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        kiv_process *p = record(argv);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(c.give(p, "KIV_UTF8_VALUE=" + kValue));
        ASSERT_EQ(kiv_process_setDirectory(p, folder.path.u8string().c_str()), 1);
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_UTF8 | kPipes | c.flags), 1) << kiv_process_getStartError(p);
        const std::vector<std::string> seen = report(p);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        ASSERT_EQ(seen.size(), 3 + c.arguments.size());
        EXPECT_EQ(seen[0], kValue);
        EXPECT_EQ(seen[1], c.keepsTheHosts ? kFolderName : "unset");
        EXPECT_TRUE(fs::equivalent(fs::u8path(seen[2]), folder.path)) << seen[2];
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()), c.arguments);
    }
}

// kiv::run takes its strings as UTF-8 unless told otherwise: the same
// program and argument reach the child on Windows as on Linux.
TEST(Utf8Names, TheCppRunTakesUtf8ByDefault) {
    const Utf8Folder folder;
    const kiv::run_result result = kiv::run({folder.program, "wargs", kValue});
    ASSERT_FALSE(result.start_error) << result.start_error.message();
    std::string line = result.output.substr(0, result.output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ(kivtest::unhex(line), kValue);
}

// A batch file is recognised by its wide name as by a narrow one, and its
// exact arguments keep the rule for the command interpreter: written so
// that the script reads each back, or the start refused.
TEST(Utf8Names, ABatchFileInAUtf8FolderKeepsItsArgumentRule) {
    const Utf8Folder folder;
    const fs::path script = folder.path / fs::u8path("echo_" + kEmoji + ".bat");
#ifdef _WIN32
    std::ofstream(script, std::ios::binary) << "@echo off\r\nset \"KIVARG=[%~1]\"\r\nset KIVARG\r\n";
#else
    std::ofstream(script, std::ios::binary) << "#!/bin/sh\nprintf 'KIVARG=[%s]\\n' \"$1\"\n";
    fs::permissions(script, fs::perms::owner_all);
#endif
    struct Case {
        std::string argument;
        bool refusedOnWindows;
    };
    for (const Case &c : {Case{"a&b c", false}, Case{"%PATH%", true}}) {
        SCOPED_TRACE(c.argument);
        kiv_process *p = record({script.u8string(), c.argument});
        ASSERT_NE(p, nullptr);
        const int flags = KIV_PROCESS_UTF8 | KIV_PROCESS_EXACT_ARGUMENTS | kPipes;
#ifdef _WIN32
        const bool refused = c.refusedOnWindows;
#else
        const bool refused = false;
#endif
        if (refused) {
            const kivtest::HostState before;
            EXPECT_EQ(kiv_process_start(p, flags), 0);
            EXPECT_EQ(kiv_process_getStartError(p), EINVAL);
            kivtest::expectNothingLeft(before);
        } else {
            ASSERT_EQ(kivtest::startChild(p, flags), 1) << kiv_process_getStartError(p);
            std::vector<std::string> seen = kivtest::lines(kivtest::receiveAll(p));
            for (std::string &line : seen)
                if (!line.empty() && line.back() == '\r') line.pop_back();
            EXPECT_EQ(seen, std::vector<std::string>{"KIVARG=[" + c.argument + "]"});
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// Text that is no UTF-8 names nothing on Windows: the start fails with
// EINVAL and leaves nothing behind. On Linux the bytes pass as they are.
TEST(Utf8Names, InvalidUtf8IsRefusedOnWindows) {
    const std::string invalid = "bad\xff\xfe";
    const std::string child = kivtest::childPath();
    struct Case {
        const char *what;
        bool startsOnLinux;  // and prints the bytes back
        std::function<kiv_process *()> make;
    };
    const std::vector<Case> cases{
        {"program", false, [&] { return record({child + invalid, "exit", "0"}); }},
        {"argument", true, [&] { return record({child, "wargs", invalid}); }},
        {"directory", false,
         [&] {
             kiv_process *p = record({child, "exit", "0"});
             kiv_process_setDirectory(p, (fs::temp_directory_path().u8string() + invalid).c_str());
             return p;
         }},
        {"changed variable", true,
         [&] {
             kiv_process *p = record({child, "wvar", "KIV_BAD"});
             giveAsAChange(p, "KIV_BAD=" + invalid);
             return p;
         }},
        {"redirect's file", false,
         [&] {
             kiv_process *p = record({child, "exit", "0"});
             kiv_process_setStream(p, 2, KIV_PROCESS_STREAM_TRUNCATE,
                                   (fs::temp_directory_path().u8string() + "/kiv" + invalid).c_str());
             return p;
         }},
        {"whole environment", true,
         [&] {
             kiv_process *p = record({child, "wvar", "KIV_BAD"});
             giveInAWholeEnvironment(p, "KIV_BAD=" + invalid);
             return p;
         }},
    };
#ifdef _WIN32
    const kivtest::HostState before;
#endif
    for (const int exact : {0, KIV_PROCESS_EXACT_ARGUMENTS}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (exact != 0 ? ", exact" : ", host's line"));
            kiv_process *p = c.make();
            ASSERT_NE(p, nullptr);
            const int flags = KIV_PROCESS_UTF8 | kPipes | exact;
#ifdef _WIN32
            EXPECT_EQ(kiv_process_start(p, flags), 0);
            EXPECT_EQ(kiv_process_getStartError(p), EINVAL);
#else
            if (c.startsOnLinux) {
                ASSERT_EQ(kivtest::startChild(p, flags), 1);
                EXPECT_EQ(report(p), std::vector<std::string>{invalid});
            }
#endif
            kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        }
    }
#ifdef _WIN32
    kivtest::expectNothingLeft(before);
#endif
}

// A file a stream is sent to is named as the record's other strings are:
// the child's output lands in the file of that UTF-8 name, not in one named
// by the bytes read in the ANSI code page.
TEST(Utf8Names, AStreamGoesToTheFileOfItsUtf8Name) {
    const Utf8Folder folder;
    const fs::path file = folder.path / fs::u8path("out " + kFolderName + ".txt");
    kiv_process *p = record({kivtest::childPath(), "wargs", kEmoji});
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kiv_process_setStream(p, 1, KIV_PROCESS_STREAM_TRUNCATE, file.u8string().c_str()), 1);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_UTF8 | KIV_PROCESS_EXACT_ARGUMENTS), 1)
        << kiv_process_getStartError(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.is_open()) << "no file named " << file.u8string();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> printed;
    for (std::string line : kivtest::lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        printed.push_back(kivtest::unhex(line));
    }
    EXPECT_EQ(printed, std::vector<std::string>{kEmoji});
}

// What the ANSI code page makes of bytes, as the child then reads them wide
// and prints them in UTF-8; on Linux the bytes themselves.
std::string asAnsi(const std::string &bytes) {
#ifdef _WIN32
    std::wstring wide(bytes.size(), L'\0');
    wide.resize(static_cast<size_t>(
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], static_cast<int>(wide.size()))));
    std::string utf8(wide.size() * 4, '\0');
    utf8.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0],
                                                        static_cast<int>(utf8.size()), nullptr, nullptr)));
    return utf8;
#else
    return bytes;
#endif
}

// Without the flag the strings are the ANSI code page's, as they always
// were: bytes beyond ASCII are that page's letters (UTF-8 read so too), and
// bytes that are no UTF-8 start a child rather than fail.
TEST(Utf8Names, WithoutTheFlagTheStringsAreAnsi) {
    const std::vector<std::string> arguments{"plain", "Zo\xeb", "bad\xff", "Zo\xc3\xab"};
    for (const int exact : {0, KIV_PROCESS_EXACT_ARGUMENTS}) {
        SCOPED_TRACE(exact);
        std::vector<std::string> argv{kivtest::childPath(), "wvar", "KIV_ANSI", "wargs"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        kiv_process *p = record(argv);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(giveAsAChange(p, "KIV_ANSI=Zo\xeb"));
        ASSERT_EQ(kivtest::startChild(p, kPipes | exact), 1) << kiv_process_getStartError(p);
        std::vector<std::string> expected{asAnsi("Zo\xeb")};
        for (const std::string &a : arguments) expected.push_back(asAnsi(a));
        EXPECT_EQ(report(p), expected);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// Windows limits the command line to what the wide call takes, counted in
// UTF-16 units: an emoji is four bytes of UTF-8 but two units, so a line of
// 9,000 (36,000 bytes) starts, and one of 17,000 (34,000 units) is refused
// with E2BIG. Linux has no such limit.
TEST(Utf8Names, TheLineLimitCountsUtf16Units) {
    struct Case {
        int emoji;
        bool fitsOnWindows;
    };
    for (const Case &c : {Case{9000, true}, Case{17000, false}}) {
        SCOPED_TRACE(c.emoji);
        std::string many;
        for (int i = 0; i < c.emoji; ++i) many += kEmoji;
        kiv_process *p = record({kivtest::childPath(), "wargs", many});
        ASSERT_NE(p, nullptr);
        const int flags = KIV_PROCESS_UTF8 | KIV_PROCESS_EXACT_ARGUMENTS | kPipes;
#ifdef _WIN32
        const bool fits = c.fitsOnWindows;
#else
        const bool fits = true;
#endif
        if (fits) {
            ASSERT_EQ(kivtest::startChild(p, flags), 1) << kiv_process_getStartError(p);
            EXPECT_EQ(report(p), std::vector<std::string>{many});
        } else {
            EXPECT_EQ(kiv_process_start(p, flags), 0);
            EXPECT_EQ(kiv_process_getStartError(p), E2BIG);
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

}  // namespace
