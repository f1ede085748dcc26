// A child's standard streams sent to a file, to the null device or left to
// the host, set on the record for its starts and its runs: what the child
// reads and writes, the contradictions with pipes, files that cannot be
// opened, and that no start leaves a descriptor or handle behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "kiv_process.h"
#include "kiv_process.hpp"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kHost = KIV_PROCESS_STREAM_HOST;
constexpr int kNull = KIV_PROCESS_STREAM_NULL;
constexpr int kRead = KIV_PROCESS_STREAM_READ;
constexpr int kTruncate = KIV_PROCESS_STREAM_TRUNCATE;
constexpr int kAppend = KIV_PROCESS_STREAM_APPEND;

// A directory of the test's own, removed at the end.
struct Scratch {
    fs::path path;
    Scratch() : path(fs::temp_directory_path() / "kiv-child-streams") {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string at(const char *name) const { return (path / name).string(); }
    std::string write(const char *name, const std::string &bytes) const {
        std::ofstream(path / name, std::ios::binary) << bytes;
        return at(name);
    }
};

std::optional<std::string> contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the child's "stream N" prints for the null device.
const char *nullDevice() {
#ifdef _WIN32
    return "char";
#else
    return "/dev/null";
#endif
}

struct Setting {
    int stream;
    int kind;
    const char *file;  // in the scratch directory; null: no path
};

struct Redirect {
    const char *what;
    std::vector<Setting> settings;
    const char *existing;  // the file "f" before the start, or null: none
    int flags;
    std::vector<std::string> child;
    const char *fromPipe;       // what From gives, with PIPE_FROM
    const char *fileAfterward;  // the file "f" once the child has ended
};

TEST(ChildStreams, EachStreamGoesWhereTheRecordSays) {
    const std::string nullLine = std::string(nullDevice()) + "\n";
    const std::string emptyThenNull = "\n" + nullLine;
    const std::vector<Redirect> cases = {
        {"output to a new file", {{1, kTruncate, "f"}}, nullptr, 0, {"write", "6869"}, nullptr, "hi"},
        {"output truncates a file", {{1, kTruncate, "f"}}, "earlier text", 0, {"write", "6869"}, nullptr, "hi"},
        {"output appends to a file", {{1, kAppend, "f"}}, "old ", 0, {"write", "6869"}, nullptr, "old hi"},
        {"output appends to a new file", {{1, kAppend, "f"}}, nullptr, 0, {"write", "6869"}, nullptr, "hi"},
        {"errors to a file, output on its pipe", {{2, kTruncate, "f"}}, nullptr, KIV_PROCESS_PIPE_FROM,
         {"err", "6f6f70730a", "write", "6f6b"}, "ok", "oops\n"},
        {"errors to null", {{2, kNull, nullptr}, {1, kTruncate, "f"}}, nullptr, 0,
         {"err", "6f6f7073", "stream", "2"}, nullptr, nullLine.c_str()},
        {"output to null, errors to a file", {{1, kNull, nullptr}, {2, kTruncate, "f"}}, nullptr, 0,
         {"write", "6869", "err", "6f6b"}, nullptr, "ok"},
        {"input from a file", {{0, kRead, "f"}}, "abc\ndef", KIV_PROCESS_PIPE_FROM, {"hex"},
         "6162630a646566\n", "abc\ndef"},
        {"input from null", {{0, kNull, nullptr}}, nullptr, KIV_PROCESS_PIPE_FROM, {"hex", "stream", "0"},
         emptyThenNull.c_str(), nullptr},
        // Two opens of one file, each writing at the end: the child's own
        // order survives.
        {"output and errors appended to one file", {{1, kAppend, "f"}, {2, kAppend, "f"}}, "0", 0,
         {"write", "61", "err", "62", "write", "63"}, nullptr, "0abc"},
        {"input from a file, output to another",
         {{0, kRead, "in"}, {1, kTruncate, "f"}}, nullptr, 0, {"echo"}, nullptr, "copied"},
        {"a setting back to the host's allows the pipe", {{1, kTruncate, "f"}, {1, kHost, nullptr}}, nullptr,
         KIV_PROCESS_PIPE_FROM, {"write", "6869"}, "hi", nullptr},
    };
    for (const Redirect &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.write("in", "copied");
        if (c.existing != nullptr) scratch.write("f", c.existing);
        kiv_process *p = kivtest::childRecord(c.child);
        ASSERT_NE(p, nullptr);
        for (const Setting &s : c.settings) {
            const std::string path = s.file != nullptr ? scratch.at(s.file) : std::string();
            ASSERT_EQ(kiv_process_setStream(p, s.stream, s.kind, s.file != nullptr ? path.c_str() : nullptr), 1);
        }
        const kivtest::HostState before;
        ASSERT_EQ(kivtest::startChild(p, c.flags | KIV_PROCESS_BINARY), 1) << kiv_process_getStartError(p);
        if (c.fromPipe != nullptr) { EXPECT_EQ(kivtest::receiveAll(p), c.fromPipe); }
        EXPECT_EQ(kiv_process_wait(p, 30000), 1);
        int code = -1;
        EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
        EXPECT_EQ(code, 0);
        kiv_process_closeFrom(p);
        kivtest::expectNothingLeft(before);
        const std::optional<std::string> expected =
            c.fileAfterward != nullptr ? std::optional<std::string>(c.fileAfterward) : std::nullopt;
        EXPECT_EQ(contents(scratch.at("f")), expected);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

struct Refusal {
    const char *what;
    Setting setting;
    int flags;
    int reason;
};

// A contradiction is refused before anything is opened: no file is made;
// a file that cannot be opened fails the start with its reason. Either
// way nothing is left, and the record starts again once it is mended.
TEST(ChildStreams, StartsThatCannotBeMetLeaveNothing) {
    std::vector<Refusal> cases = {
        {"input from a file and a pipe", {0, kNull, nullptr}, KIV_PROCESS_PIPE_TO, EINVAL},
        {"output to a file and a pipe", {1, kTruncate, "made"}, KIV_PROCESS_PIPE_FROM, EINVAL},
        {"errors to a file and their pipe", {2, kAppend, "made"}, KIV_PROCESS_PIPE_ERROR, EINVAL},
        {"errors to a file and into From", {2, kTruncate, "made"},
         KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM, EINVAL},
        {"a missing input file", {0, kRead, "missing"}, 0, ENOENT},
        {"output into a missing directory", {1, kTruncate, "missing/f"}, 0, ENOENT},
        {"errors into a missing directory", {2, kAppend, "missing/f"}, 0, ENOENT},
#ifdef _WIN32
        {"output to a directory", {1, kTruncate, "directory"}, 0, EACCES},
#else
        {"output to a directory", {1, kTruncate, "directory"}, 0, EISDIR},
        {"input from a directory", {0, kRead, "directory"}, 0, EISDIR},
#endif
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        fs::create_directories(scratch.path / "directory");
        kiv_process *p = kivtest::childRecord({"exit", "0"});
        const std::string path = c.setting.file != nullptr ? scratch.at(c.setting.file) : std::string();
        ASSERT_EQ(kiv_process_setStream(p, c.setting.stream, c.setting.kind,
                                        c.setting.file != nullptr ? path.c_str() : nullptr),
                  1);
        const kivtest::HostState before;
        EXPECT_EQ(kiv_process_start(p, c.flags), 0);
        EXPECT_EQ(kiv_process_getStartError(p), c.reason)
            << std::strerror(kiv_process_getStartError(p)) << ", expected " << std::strerror(c.reason);
        EXPECT_EQ(kiv_process_isAlive(p), 0);
        EXPECT_EQ(kiv_process_getPid(p), 0);
        kivtest::expectNothingLeft(before);
        EXPECT_FALSE(fs::exists(scratch.path / "made"));
        ASSERT_EQ(kiv_process_setStream(p, c.setting.stream, kNull, nullptr), 1);
        EXPECT_EQ(kivtest::startChild(p, c.flags & ~(KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR)), 1);
        EXPECT_EQ(kiv_process_getStartError(p), 0);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

#ifndef _WIN32
// Root opens any file whatever its mode, so the case needs another user.
TEST(ChildStreams, AFileNotAllowedIsRefusedWithEacces) {
    if (geteuid() == 0) GTEST_SKIP() << "root may open any file";
    Scratch scratch;
    const std::string path = scratch.write("read-only", "kept");
    fs::permissions(path, fs::perms::owner_read);
    kiv_process *p = kivtest::childRecord({"write", "6869"});
    ASSERT_EQ(kiv_process_setStream(p, 1, kAppend, path.c_str()), 1);
    const kivtest::HostState before;
    EXPECT_EQ(kiv_process_start(p, 0), 0);
    EXPECT_EQ(kiv_process_getStartError(p), EACCES);
    kivtest::expectNothingLeft(before);
    EXPECT_EQ(contents(path), std::string("kept"));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A named pipe without a reader would keep an open for writing waiting for
// one, and every start of the host with it.
TEST(ChildStreams, ANamedPipeWithoutAReaderFailsAtOnce) {
    Scratch scratch;
    const std::string path = scratch.at("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    kiv_process *p = kivtest::childRecord({"write", "6869"});
    ASSERT_EQ(kiv_process_setStream(p, 1, kTruncate, path.c_str()), 1);
    const kivtest::HostState before;
    EXPECT_EQ(kiv_process_start(p, 0), 0);
    EXPECT_EQ(kiv_process_getStartError(p), ENXIO);
    kivtest::expectNothingLeft(before);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}
#endif

struct BadSetting {
    const char *what;
    int stream;
    int kind;
    bool withPath;
};

// A setting that cannot apply is refused and the earlier one stays.
TEST(ChildStreams, SettingsThatCannotApplyAreRefused) {
    EXPECT_EQ(kiv_process_setStream(nullptr, 1, kNull, nullptr), 0);
    const std::vector<BadSetting> cases = {
        {"stream -1", -1, kNull, false},
        {"stream 3", 3, kNull, false},
        {"an unknown kind", 1, 5, true},
        {"a negative kind", 1, -1, true},
        {"reading standard output", 1, kRead, true},
        {"reading standard error", 2, kRead, true},
        {"truncating standard input", 0, kTruncate, true},
        {"appending to standard input", 0, kAppend, true},
        {"a file without a path", 1, kTruncate, false},
        {"an input file without a path", 0, kRead, false},
    };
    Scratch scratch;
    const std::string earlier = scratch.at("earlier");
    for (const BadSetting &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_process *p = kivtest::childRecord({"write", "6869"});
        ASSERT_EQ(kiv_process_setStream(p, 1, kTruncate, earlier.c_str()), 1);
        const std::string path = scratch.at("other");
        EXPECT_EQ(kiv_process_setStream(p, c.stream, c.kind, c.withPath ? path.c_str() : nullptr), 0);
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_BINARY), 1);
        EXPECT_EQ(kiv_process_wait(p, 30000), 1);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        EXPECT_EQ(contents(earlier), std::string("hi"));
        EXPECT_FALSE(fs::exists(path));
        fs::remove(earlier);
    }
}

// The record keeps its own copy of the path, and opens it at each start:
// a second start truncates again, an appending one adds again.
TEST(ChildStreams, EachStartOpensTheFileAfresh) {
    Scratch scratch;
    std::string path = scratch.at("log");
    kiv_process *p = kivtest::childRecord({"write", "6869"});
    ASSERT_EQ(kiv_process_setStream(p, 1, kAppend, path.c_str()), 1);
    path.assign(path.size(), 'x');
    const std::string log = scratch.at("log");
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_BINARY), 1);
        kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    }
    EXPECT_EQ(contents(log), std::string("hihi"));
    ASSERT_EQ(kiv_process_setStream(p, 1, kTruncate, log.c_str()), 1);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_BINARY), 1);
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(contents(log), std::string("hi"));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

struct RunCase {
    const char *what;
    std::vector<Setting> settings;
    bool input;
    bool output;
    bool error;
    int flags;
    int result;
    const char *captured;       // output's capture, with a result of 1
    const char *fileAfterward;  // the file "f", with a result of 1
};

// A run sends a stream the record sends elsewhere there rather than to the
// host, and refuses a capture or an input for it.
TEST(ChildStreams, RunsHonourTheSettings) {
    const std::vector<RunCase> cases = {
        {"output to a file", {{1, kTruncate, "f"}}, false, false, true, 0, 1, nullptr, "hi"},
        {"input from a file, errors to null", {{0, kRead, "in"}, {2, kNull, nullptr}}, false, true, false, 0, 1,
         "copied", nullptr},
        {"input from a file, output to a file", {{0, kRead, "in"}, {1, kAppend, "f"}, {2, kNull, nullptr}}, false, false, false, 0, 1,
         nullptr, "copied"},
        {"input given and from a file", {{0, kRead, "in"}}, true, true, false, 0, -1, nullptr, nullptr},
        {"output captured and to a file", {{1, kTruncate, "f"}}, false, true, false, 0, -1, nullptr, nullptr},
        {"errors captured and to null", {{2, kNull, nullptr}}, false, true, true, 0, -1, nullptr, nullptr},
        {"errors into output and to a file", {{2, kTruncate, "f"}}, false, true, false, KIV_PROCESS_ERROR_TO_FROM,
         -1, nullptr, nullptr},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.write("in", "copied");
        const bool reads = !c.settings.empty() && c.settings[0].stream == 0;
        kiv_process *p = kivtest::childRecord(reads ? std::vector<std::string>{"echo", "err", "6f6f7073"}
                                                    : std::vector<std::string>{"write", "6869", "err", "6f6f7073"});
        for (const Setting &s : c.settings) {
            const std::string path = s.file != nullptr ? scratch.at(s.file) : std::string();
            ASSERT_EQ(kiv_process_setStream(p, s.stream, s.kind, s.file != nullptr ? path.c_str() : nullptr), 1);
        }
        kiv_process_capture output{nullptr, 0};
        kiv_process_capture error{nullptr, 0};
        const kivtest::HostState before;
        EXPECT_EQ(kiv_process_run(p, c.flags | KIV_PROCESS_BINARY, c.input ? "x" : nullptr, c.input ? 1 : 0, 30000,
                                  c.output ? &output : nullptr, c.error ? &error : nullptr),
                  c.result);
        kivtest::expectNothingLeft(before);
        if (c.result == 1) {
            int code = -1;
            EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
            EXPECT_EQ(code, 0);
            if (c.output) { EXPECT_EQ(std::string(output.data, output.size), c.captured); }
            if (c.error) { EXPECT_EQ(std::string(error.data, error.size), "oops"); }
        } else {
            EXPECT_EQ(kiv_process_getStartError(p), EINVAL);
            EXPECT_EQ(output.data, nullptr);
            EXPECT_EQ(error.data, nullptr);
        }
        const std::optional<std::string> expected =
            c.fileAfterward != nullptr ? std::optional<std::string>(c.fileAfterward) : std::nullopt;
        EXPECT_EQ(contents(scratch.at("f")), expected);
        kiv_process_freeCapture(&output);
        kiv_process_freeCapture(&error);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// The C++ face: a process's setting, and a run's.
TEST(ChildStreams, CppProcessAndRun) {
    Scratch scratch;
    const std::string in = scratch.write("in", "copied");
    const std::string out = scratch.at("out");
    kiv::process child({kivtest::childPath(), "echo", "err", "6f6f7073"});
    ASSERT_TRUE(child.set_stream(kiv::standard_stream::input, kiv::stream_kind::read, in));
    ASSERT_TRUE(child.set_stream(kiv::standard_stream::output, kiv::stream_kind::truncate, out));
    ASSERT_TRUE(child.set_stream(kiv::standard_stream::error, kiv::stream_kind::null));
    EXPECT_FALSE(child.set_stream(kiv::standard_stream::output, kiv::stream_kind::read, in));
    EXPECT_FALSE(child.set_stream(kiv::standard_stream::output, kiv::stream_kind::append, std::string("a\0b", 3)));
    ASSERT_TRUE(child.start(kiv::start_flags::binary));
    EXPECT_EQ(child.wait().code(), 0);
    EXPECT_EQ(contents(out), std::string("copied"));

    kiv::run_options options;
    options.input_from = {kiv::stream_kind::read, in};
    options.output_to = {kiv::stream_kind::append, out};
    kiv::run_result ran = kiv::run({kivtest::childPath(), "echo", "err", "6f6f7073"}, options);
    EXPECT_TRUE(ran.ended());
    EXPECT_EQ(ran.output, "");
    EXPECT_EQ(ran.error, "oops");
    EXPECT_EQ(contents(out), std::string("copiedcopied"));

    options.input = "contradicts the file";
    ran = kiv::run({kivtest::childPath(), "echo"}, options);
    EXPECT_EQ(ran.start_error, std::errc::invalid_argument);
    EXPECT_FALSE(ran.exit_code.has_value());

    kiv::run_options missing;
    missing.error_to = {kiv::stream_kind::truncate, scratch.at("missing/err")};
    ran = kiv::run({kivtest::childPath(), "exit", "0"}, missing);
    EXPECT_EQ(ran.start_error, std::errc::no_such_file_or_directory);
}

}  // namespace
