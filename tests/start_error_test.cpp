// Why a start failed: each reason the platform can produce, with real
// programs and files, and what a later start makes of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "failing_allocations.h"
#include "kiv_process.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A directory of the test's own, removed at the end.
struct Scratch {
    fs::path path;
    Scratch() : path(fs::temp_directory_path() / "kiv-start-error") {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string file(const char *name, const std::string &bytes, fs::perms perms) const {
        const fs::path at = path / name;
        std::ofstream(at, std::ios::binary) << bytes;
        fs::permissions(at, perms);
        return at.string();
    }
};

struct Reason {
    const char *what;
    std::vector<std::string> argv;
    const char *directory;  // the record's, or null
    int flags;
    int reason;
};

// A failed start names its reason, leaves the host as it was, and the
// record's next start (here of a program that runs) clears it.
void expectReasons(const std::vector<Reason> &cases) {
    for (const Reason &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const char *> argv;
        for (const std::string &a : c.argv) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        kiv_process *p = kiv_process_createv(argv.data());
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(kiv_process_setDirectory(p, c.directory), 1);
        const kivtest::HostState before;
        EXPECT_EQ(kiv_process_start(p, c.flags), 0);
        EXPECT_EQ(kiv_process_getStartError(p), c.reason)
            << std::strerror(kiv_process_getStartError(p)) << ", expected " << std::strerror(c.reason);
        kivtest::expectNothingLeft(before);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

TEST(StartError, NoneBeforeAStartAndAfterOneThatWorks) {
    EXPECT_EQ(kiv_process_getStartError(nullptr), 0);
    kiv_process *p = kivtest::childRecord({"exit", "0"});
    EXPECT_EQ(kiv_process_getStartError(p), 0);
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_EQ(kiv_process_getStartError(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The reasons that every platform gives alike.
TEST(StartError, EachReasonOfThePlatform) {
    const Scratch scratch;
    const std::string missingDirectory = (scratch.path / "not there").string();
    std::vector<Reason> cases{
        {"no such program", {"kiv-no-such-program-anywhere"}, nullptr, 3, ENOENT},
        {"no such path", {(scratch.path / "nothing" / "prog").string()}, nullptr, 3, ENOENT},
        {"no such directory", {kivtest::childPath(), "exit", "0"}, missingDirectory.c_str(), 3, ENOENT},
        {"no such directory, no pipes", {kivtest::childPath(), "exit", "0"}, missingDirectory.c_str(), 0, ENOENT},
        // Standard error on a pipe of its own and into From at once.
        {"contradictory flags", {kivtest::childPath(), "exit", "0"}, nullptr,
         KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR | KIV_PROCESS_ERROR_TO_FROM, EINVAL},
        {"contradictory flags, no From", {kivtest::childPath(), "exit", "0"}, nullptr,
         KIV_PROCESS_PIPE_ERROR | KIV_PROCESS_ERROR_TO_FROM, EINVAL},
        // A program name that no quoting can write for the child's runtime.
        {"program not quotable", {"kiv \"quoted\"", "x"}, nullptr, KIV_PROCESS_EXACT_ARGUMENTS, EINVAL},
    };
#ifdef _WIN32
    const std::string text = scratch.file("text.exe", "this is no program\r\n", fs::perms::owner_all);
    cases.push_back({"not a program", {text}, nullptr, 3, ENOEXEC});
    // A command line longer than the platform takes (32767 characters).
    cases.push_back({"too many arguments", {kivtest::childPath(), "args", std::string(40000, 'a')}, nullptr, 3, E2BIG});
#else
    const std::string script = "#!/bin/sh\nexit 0\n";
    const std::string notRunnable = scratch.file("not-runnable", script, fs::perms::owner_read | fs::perms::owner_write);
    // No #!: not run through a shell, as posix_spawnp does not.
    const std::string noInterpreter = scratch.file("no-interpreter", "exit 0\n", fs::perms::owner_all);
    const std::string garbage = scratch.file("garbage", std::string("\x7f" "ELF\x01\x01", 6), fs::perms::owner_all);
    // One argument longer than the system takes (128 KiB on Linux).
    const std::string huge(256 * 1024, 'a');
    cases.push_back({"not executable", {notRunnable}, nullptr, 3, EACCES});
    cases.push_back({"a directory", {scratch.path.string()}, nullptr, 3, EACCES});
    cases.push_back({"script without #!", {noInterpreter}, nullptr, 3, ENOEXEC});
    cases.push_back({"a broken program", {garbage}, nullptr, 3, ENOEXEC});
    cases.push_back({"too many arguments", {kivtest::childPath(), "args", huge}, nullptr, 3, E2BIG});
    cases.push_back({"name too long", {std::string(300, 'n')}, nullptr, 3, ENAMETOOLONG});
#endif
    expectReasons(cases);
}

#ifdef _WIN32
// The longest command line the platform takes is 32766 characters before
// its zero byte: one of 32767 or 32768 is too long (E2BIG, nothing left
// behind), and one of 32766 runs and reaches the child whole.
TEST(StartError, TheLongestCommandLine) {
    const std::string child = kivtest::childPath();
    // Every argument followed by a space: the program, "args" and one more.
    const std::size_t around = child.size() + 1 + 5 + 1;
    const struct {
        std::size_t length;
        int reason;
    } cases[] = {{32766, 0}, {32767, E2BIG}, {32768, E2BIG}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string argument(c.length - around, 'a');
        kiv_process *p = kivtest::childRecord({"args", argument});
        const kivtest::HostState before;
        if (c.reason == 0) {
            ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
            EXPECT_EQ(kivtest::receiveAll(p), kivtest::hex(argument) + "\n");
        } else {
            EXPECT_EQ(kiv_process_start(p, KIV_PROCESS_PIPE_FROM), 0);
            EXPECT_EQ(kiv_process_getStartError(p), c.reason)
                << std::strerror(kiv_process_getStartError(p)) << ", expected " << std::strerror(c.reason);
            kivtest::expectNothingLeft(before);
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}
#endif

// Every allocation of a start that fails fails it for want of memory.
TEST(StartError, AllocationFailureIsNoMemory) {
    for (const int flags : {0, 3, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_OWN_GROUP | KIV_PROCESS_EXACT_ARGUMENTS}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        kiv_process *p = kivtest::childRecord({"exit", "0"});
        const long failures = kivtest::failEachAllocationInTurn([&](long n) {
            const int started = kivtest::withAllocationFailing(n, [&] { return kiv_process_start(p, flags); });
            if (started == 1) {
                EXPECT_EQ(kiv_process_getStartError(p), 0);
                kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
                return true;
            }
            EXPECT_EQ(kiv_process_getStartError(p), ENOMEM) << "allocation " << n << " failing";
            return false;
        });
        EXPECT_GE(failures, 1);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

// A start of a record that is alive is refused; its child runs on, its
// pipes untouched, and the reason stays the last attempt's.
TEST(StartError, AliveRecordIsRefusedAndItsChildRunsOn) {
    kiv_process *p = kivtest::childRecord({"echo"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    const intptr_t id = kiv_process_getId(p);
    const int toFd = kiv_process_getToFd(p);
    for (const int flags : {3, 0}) {
        EXPECT_EQ(kiv_process_start(p, flags), 0);
        EXPECT_EQ(kiv_process_getStartError(p), EINVAL);
        EXPECT_EQ(kiv_process_isAlive(p), 1);
        EXPECT_EQ(kiv_process_getId(p), id);
        EXPECT_EQ(kiv_process_getToFd(p), toFd);
    }
    ASSERT_TRUE(kivtest::sendAll(p, "still here\n"));
    EXPECT_EQ(kivtest::receiveLine(p), "still here\n");
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(kiv_process_getStartError(p), EINVAL);
    // The next attempt's reason replaces it.
    ASSERT_EQ(kiv_process_setDirectory(p, "/kiv/no/such/directory"), 1);
    EXPECT_EQ(kiv_process_start(p, 3), 0);
    EXPECT_EQ(kiv_process_getStartError(p), ENOENT);
    ASSERT_EQ(kiv_process_setDirectory(p, nullptr), 1);
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_EQ(kiv_process_getStartError(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

#ifndef _WIN32
// The host has no descriptor left under its limit: the pipes (or, without
// them, the child's pidfd) cannot be made.
TEST(StartError, DescriptorLimitIsTooManyFiles) {
    kiv_process *p = kivtest::childRecord({"exit", "0"});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    {
        rlimit low = saved;
        low.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        // Every free number below the limit taken, holes included.
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            filler.push_back(fd);
        }
        const int started3 = kiv_process_start(p, 3);
        const int reason3 = kiv_process_getStartError(p);
        const int started0 = kiv_process_start(p, 0);
        const int reason0 = kiv_process_getStartError(p);
        for (const int fd : filler) close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(started3, 0);
        EXPECT_EQ(reason3, EMFILE) << std::strerror(reason3);
        if (started0 == 1) kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);  // a kernel without pidfds
        else EXPECT_EQ(reason0, EMFILE) << std::strerror(reason0);
    }
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    EXPECT_EQ(kiv_process_getStartError(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}
#endif

}  // namespace
