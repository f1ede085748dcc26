// Sandboxes as container runtimes and old kernels make them: a seccomp
// filter, installed in a forked copy of the test program, that refuses
// some of the calls the library prefers (the pidfd from the clone, waitid
// on a pidfd, pidfd_send_signal and pidfd_open, the group scope of
// pidfd_send_signal, the library's clone itself) the way each such system
// answers. The copy runs the groups of tests about starting, waiting,
// stopping and groups under the filter, which holds for the rest of its
// life, through exec and for every child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"
#include "test_watchdog.h"

namespace {

// One refused call: the system call, and when test is not Any, the low 32
// bits of one argument.
struct Refusal {
    enum Test { Any, HasBits, HasAllBits, Equals, NonZero };
    long call;
    Test test;
    int argument;
    unsigned value;
    int error;
};

struct Sandbox {
    const char *name;
    std::vector<Refusal> refusals;
    friend std::ostream &operator<<(std::ostream &os, const Sandbox &s) { return os << s.name; }
};

constexpr unsigned kClonePidfd = 0x1000;  // CLONE_PIDFD
constexpr unsigned kVforkLike = 0x4100;   // CLONE_VM | CLONE_VFORK
constexpr unsigned kPidfdWait = 3;        // P_PIDFD

// clone3 takes its flags in memory a filter cannot read, so sandboxes answer
// it ENOSYS as a whole: the C library then clones as before.
Refusal clone3Unknown() { return {SYS_clone3, Refusal::Any, 0, 0, ENOSYS}; }

const Sandbox kSandboxes[] = {
    {"PidfdCloneEnosys", {{SYS_clone, Refusal::HasBits, 0, kClonePidfd, ENOSYS}, clone3Unknown()}},
    {"PidfdCloneEperm", {{SYS_clone, Refusal::HasBits, 0, kClonePidfd, EPERM}, clone3Unknown()}},
    {"PidfdCloneEinval", {{SYS_clone, Refusal::HasBits, 0, kClonePidfd, EINVAL}, clone3Unknown()}},
    // Linux 5.2 and 5.3: pidfds from the clone, but waitid does not take them.
    {"PidfdWaitEinval", {{SYS_waitid, Refusal::Equals, 0, kPidfdWait, EINVAL}}},
    {"PidfdSignalEnosys",
     {{SYS_pidfd_send_signal, Refusal::Any, 0, 0, ENOSYS}, {SYS_pidfd_open, Refusal::Any, 0, 0, ENOSYS}}},
    // A kernel before 5.2, for the library: no pidfd at all.
    {"NoPidfds",
     {{SYS_clone, Refusal::HasBits, 0, kClonePidfd, EINVAL}, clone3Unknown(),
      {SYS_pidfd_open, Refusal::Any, 0, 0, ENOSYS}}},
    // Before Linux 6.9, pidfd_send_signal takes no flags.
    {"GroupSignalEinval", {{SYS_pidfd_send_signal, Refusal::NonZero, 3, 0, EINVAL}}},
    // The library's clone refused, the C library's (clone3) allowed, and
    // clones that share memory without waiting (threads, a leak checker's).
    {"CloneRefused", {{SYS_clone, Refusal::HasAllBits, 0, kVforkLike, EPERM}}},
};

std::vector<sock_filter> program(const std::vector<Refusal> &refusals) {
    const auto load = [](std::size_t offset) {
        return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset));
    };
    const auto jump = [](unsigned op, unsigned k, unsigned char yes, unsigned char no) {
        return sock_filter BPF_JUMP(BPF_JMP | op | BPF_K, k, yes, no);
    };
    const auto answer = [](unsigned value) { return sock_filter BPF_STMT(BPF_RET | BPF_K, value); };
    std::vector<sock_filter> p;
    p.push_back(load(offsetof(seccomp_data, arch)));
    p.push_back(jump(BPF_JEQ, AUDIT_ARCH_X86_64, 1, 0));
    p.push_back(answer(SECCOMP_RET_ALLOW));
    for (const Refusal &r : refusals) {
        const unsigned refuse = SECCOMP_RET_ERRNO | static_cast<unsigned>(r.error);
        p.push_back(load(offsetof(seccomp_data, nr)));
        if (r.test == Refusal::Any) {
            p.push_back(jump(BPF_JEQ, static_cast<unsigned>(r.call), 0, 1));
            p.push_back(answer(refuse));
            continue;
        }
        p.push_back(jump(BPF_JEQ, static_cast<unsigned>(r.call), 0, static_cast<unsigned char>(r.test == Refusal::HasAllBits ? 4 : 3)));
        p.push_back(load(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(r.argument)));  // low half
        if (r.test == Refusal::HasAllBits) {
            p.push_back(sock_filter BPF_STMT(BPF_ALU | BPF_AND | BPF_K, r.value));
            p.push_back(jump(BPF_JEQ, r.value, 0, 1));
        } else if (r.test == Refusal::HasBits) {
            p.push_back(jump(BPF_JSET, r.value, 0, 1));
        } else if (r.test == Refusal::Equals) {
            p.push_back(jump(BPF_JEQ, r.value, 0, 1));
        } else {
            p.push_back(jump(BPF_JEQ, 0, 1, 0));
        }
        p.push_back(answer(refuse));
    }
    p.push_back(answer(SECCOMP_RET_ALLOW));
    return p;
}

// The groups run under each filter: starts, waits, stops, liveness, exit
// codes, groups, hosts that reap, the child's signals and lookup. Tests
// that only wait out their time, or leave a child running for seconds into
// the next ones, are left out. A sanitizer's build, whose forks are slow,
// runs the first five groups only (its own run has the rest unfiltered).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_TEST_SANITIZED 1
#endif
#endif
#ifdef KIV_TEST_SANITIZED
constexpr const char *kGroups =
    "Lifetime*:ExitAndWait*:OwnGroup*:Launch.*:SandboxedStarts*"
#else
constexpr const char *kGroups =
    "Lifetime*:ExitAndWait*:OwnGroup*:Launch*:HostSafety*:ReapingHosts*:GroupIdReuse*:PidReuse*:ChildSetting*:"
    "SandboxedStarts*"
#endif
    "-OwnGroupWatchdog.WaitingStopLeavesTheBackgroundRunning:ExitAndWait.TimedWaitReturnsWhenTheTimeIsUp:"
    "ExitAndWait.NoCodeWhereTheEndIsUnknown";

class Sandboxed : public ::testing::TestWithParam<Sandbox> {};

TEST_P(Sandboxed, GroupsPassUnderTheFilter) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the filters are written for x86-64";
#endif
    kivtest::allowSeconds(120);
    const Sandbox &sandbox = GetParam();
    char log[] = "/tmp/kiv-sandbox-XXXXXX";
    const int out = mkstemp(log);
    ASSERT_GE(out, 0);
    const std::vector<sock_filter> filter = program(sandbox.refusals);
    const std::string self = "/proc/self/exe";
    const std::string groups = std::string("--gtest_filter=") + kGroups;
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out, 1);
        dup2(out, 2);
        sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter *>(filter.data())};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            std::perror("seccomp filter");
            _exit(90);
        }
        setenv("KIV_TEST_SANDBOX", sandbox.name, 1);
        execl(self.c_str(), self.c_str(), groups.c_str(), static_cast<char *>(nullptr));
        _exit(91);
    }
    close(out);
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    unlink(log);
    const std::string output = text.str();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    // The figures that the tests under the filter report.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" of ") != std::string::npos && line[0] != '[' && line[0] != '/') std::printf("  %s\n", line.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sandboxed, Sandboxed, ::testing::ValuesIn(kSandboxes),
                         [](const ::testing::TestParamInfo<Sandbox> &named) { return std::string(named.param.name); });

// Starts in a row, each of which must run its child: under a filter that
// refuses the pidfd clone, every start falls back rather than failing.
TEST(SandboxedStarts, EveryStartRunsItsChild) {
    constexpr int kStarts = 200;
    int ran = 0;
    for (int i = 0; i < kStarts; ++i) {
        kiv_process *p = kivtest::childRecord({"write", kivtest::hex("ran")});
        if (kiv_process_start(p, KIV_PROCESS_PIPE_FROM) == 1 && kivtest::receiveAll(p) == "ran") ++ran;
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    const char *sandbox = std::getenv("KIV_TEST_SANDBOX");
    std::printf("%s: %d of %d starts ran their child\n", sandbox != nullptr ? sandbox : "no filter", ran, kStarts);
    EXPECT_EQ(ran, kStarts);
}

}  // namespace
