// Start failures that only a POSIX host can arrange: a directory or a file
// without execute permission as the program, and no descriptor left for a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "os/os.h"
#include "test_support.h"

using namespace kiv::os;

namespace {

// The host's state, and the layer's standard handles besides.
struct Snapshot {
    kivtest::HostState host;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);

    void expectUnchanged() const {
        kivtest::expectNothingLeft(host);
        EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), in);
        EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
    }
};

TEST(LaunchPosix, ProgramThatCannotRunFailsSynchronously) {
    char file[] = "/tmp/kiv-not-executable-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\nexit 0\n", 17), 17);
    close(fd);
    ASSERT_EQ(chmod(file, 0644), 0);
    for (const char *program : {static_cast<const char *>("/tmp"), static_cast<const char *>(file), "/nonexistent/dir/prog", ""}) {
        SCOPED_TRACE(program);
        const Snapshot before;
        kiv_process *p = kiv_process_create(program, nullptr);
        EXPECT_EQ(kiv_process_start(p, 3), 0);
        EXPECT_EQ(p->alive, 0);
        before.expectUnchanged();
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    unlink(file);
}

// A name without a slash is looked for in PATH as posix_spawnp looks: a
// directory, a file that may not be run or an entry too long to name a file
// is passed over for a later entry that can run, and the start fails when no
// entry can. A file the system cannot run (a script without #!) fails the
// start where it is found, and is not handed to the shell as execvp would.
TEST(LaunchPosix, NameIsLookedUpInPathAsPosixSpawnpDoes) {
    char base[] = "/tmp/kiv-path-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string root = base;
    const std::string asDirectory = root + "/d", notRunnable = root + "/n", runnable = root + "/r",
                      empty = root + "/e", script = root + "/s";
    for (const std::string &dir : {asDirectory, notRunnable, runnable, empty, script})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const int scriptFd = open((script + "/kiv-prog").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(scriptFd, 0);
    ASSERT_EQ(write(scriptFd, "exit 0\n", 7), 7);
    close(scriptFd);
    ASSERT_EQ(mkdir((asDirectory + "/kiv-prog").c_str(), 0755), 0);
    const int fd = open((notRunnable + "/kiv-prog").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(kivtest::childPath(), (runnable + "/kiv-prog").c_str()), 0);
    const char *saved = std::getenv("PATH");
    const std::string savedPath = saved != nullptr ? saved : "";
    struct Case {
        std::string path;
        int started;
    };
    const Case cases[] = {
        {asDirectory + ":" + notRunnable + ":" + runnable, 1},
        {runnable + ":" + asDirectory, 1},
        {root + "/" + std::string(5000, 'y') + ":" + runnable, 1},  // longer than any path
        {asDirectory + ":" + notRunnable, 0},
        {empty, 0},
        {script, 0},
        {script + ":" + runnable, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(setenv("PATH", c.path.c_str(), 1), 0);
        const Snapshot before;
        kiv_process *p = kiv_process_create("kiv-prog", "write", kivtest::hex("ran").c_str(), nullptr);
        EXPECT_EQ(kiv_process_start(p, 3), c.started);
        if (c.started == 1) {
            EXPECT_EQ(kivtest::receiveAll(p), "ran");
        }
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        before.expectUnchanged();
    }
    setenv("PATH", savedPath.c_str(), 1);
    unlink((runnable + "/kiv-prog").c_str());
    unlink((notRunnable + "/kiv-prog").c_str());
    unlink((script + "/kiv-prog").c_str());
    rmdir((asDirectory + "/kiv-prog").c_str());
    for (const std::string &dir : {asDirectory, notRunnable, runnable, empty, script}) rmdir(dir.c_str());
    rmdir(base);
}

// The highest descriptor number in use, and every free number below it
// filled with a copy of /dev/null (returned, for the caller to close): the
// next descriptors the host makes are numbered from the highest plus one.
int fillDescriptorHoles(std::vector<int> *held) {
    int highest = 2;
    for (int fd = 3; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) highest = fd;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = 3; fd < highest; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && fcntl(null, F_DUPFD_CLOEXEC, fd) == fd) held->push_back(fd);
    close(null);
    return highest;
}

// The layer's pipes are born non-blocking, which the host's ends need: the
// child gets its ends blocking, as programs expect of their standard
// streams, whichever of them are pipes and however many streams share one.
TEST(LaunchPosix, ChildsPipesAreBlocking) {
    struct Case {
        const char *name;
        int flags;
        const char *expected;
    } cases[] = {
        {"every stream a pipe", KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR, "bbb"},
        {"error into output", KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM, "bbb"},
        {"output alone", KIV_PROCESS_PIPE_FROM, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_process *p = kivtest::childRecord({"blocking"});
        ASSERT_EQ(kivtest::startChild(p, c.flags), 1);
        const std::string line = kivtest::receiveLine(p);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
        ASSERT_EQ(line.size(), 4u) << line;
        if (c.expected != nullptr) {
            EXPECT_EQ(line, std::string(c.expected) + "\n");
        }
        EXPECT_EQ(line[1], 'b') << "standard output";
    }
}

TEST(LaunchPosix, NoDescriptorForAPipeFailsCleanly) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    kiv_process *p = kivtest::childRecord({"exit", "0"});
    std::vector<int> held;
    const int highest = fillDescriptorHoles(&held);
    // Both pipes need four free numbers at once: with room for fewer, some
    // pipe end cannot be made, wherever the start is when it runs out.
    for (int room : {0, 1, 2}) {
        SCOPED_TRACE(room);
        const Snapshot before;
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        const int started = kiv_process_start(p, 3);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(started, 0);
        EXPECT_EQ(p->alive, 0);
        EXPECT_EQ(p->toFd, 0);
        EXPECT_EQ(p->fromFd, 0);
        before.expectUnchanged();
        if (started == 1) kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    }
    for (int fd : held) close(fd);
    EXPECT_EQ(kiv_process_start(p, 3), 1) << "works again with the limit restored";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A host at its descriptor limit: a receive that has to wait cannot make
// the descriptor a close would wake it through, and a watchdog's close must
// still end that wait promptly rather than when the child next writes.
TEST(LaunchPosix, CloseEndsAWaitThatHadNoDescriptorToSpare) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    kiv_process *p = kivtest::childRecord({"pause", "3000"});
    ASSERT_EQ(kivtest::startChild(p, 3), 1);
    // The thread exists before the limit is reached: making one may itself
    // need a descriptor (the sanitizers' runtimes do).
    std::atomic<bool> go{false};
    std::atomic<int> received{-2};
    std::thread receiver([&] {
        while (!go) kivtest::sleepMs(1);
        char buf[16];
        received = kiv_process_receive(p, buf, sizeof buf);
    });
    std::vector<int> held;
    const int highest = fillDescriptorHoles(&held);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(highest + 1);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    go = true;
    kivtest::sleepMs(200);  // the receive waits on the pipe by now
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto before = std::chrono::steady_clock::now();
    kiv_process_closeFrom(p);
    const auto took = std::chrono::steady_clock::now() - before;
    receiver.join();
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "the close waited for the child to end";
    EXPECT_EQ(received, 0);
    for (int fd : held) close(fd);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
}

}  // namespace

namespace {

// Here a read that starts with a kept byte (the one after a trailing CR)
// delivers it without waiting for more data, so that a child which wrote
// "x CR y" and then waits for an answer is never left hanging.
TEST(TextModePosix, KeptByteIsNotWaitedOn) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_TEXT);
    kivtest::rawWrite(writeEnd, "x\ry");
    char buf[10];
    ASSERT_EQ(_read(fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "x\r");
    ASSERT_EQ(_read(fd, buf, sizeof buf), 1);  // the pipe is empty, the writer still open
    EXPECT_EQ(buf[0], 'y');
    EXPECT_EQ(_close(fd), 0);
    CloseHandle(writeEnd);
}

}  // namespace
