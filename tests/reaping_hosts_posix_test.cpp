// Hosts that reap children themselves, as the header allows: one that
// ignores SIGCHLD (the system reaps at once) and one whose SIGCHLD handler
// reaps any child (waitpid(-1), as event loops and shells do). Each runs in
// a forked copy of the test program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "forked_host_posix.h"
#include "kiv_process.h"
#include "test_support.h"

namespace {

enum class Reaper { IgnoresSigchld, WaitsForAnyChild };

struct ReaperCase {
    const char *name;
    Reaper reaper;
    friend std::ostream &operator<<(std::ostream &os, const ReaperCase &c) { return os << c.name; }
};

void reapEveryChild(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// From then on the (forked) host reaps every child itself.
void reapChildrenAsHost(Reaper reaper) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = reaper == Reaper::IgnoresSigchld ? SIG_IGN : reapEveryChild;
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
}

long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

class ReapingHosts : public ::testing::TestWithParam<ReaperCase> {};

// A start of its own group answers 1 exactly when the child ran: the child
// touches a file, and a start that answered 0 must not have run it (a host
// that retries would run the program twice). The child is often reaped by
// the host before the start returns.
TEST_P(ReapingHosts, OwnGroupStartAnswersOneExactlyWhenTheChildRan) {
    constexpr int kStarts = 200;
    char file[] = "/tmp/kiv-touched-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    const Reaper reaper = GetParam().reaper;
    const int status = kivtest::inForkedHost([&] {
        reapChildrenAsHost(reaper);
        int wrong = 0;
        for (int i = 0; i < kStarts; ++i) {
            kiv_process *p = kivtest::childRecord({"touch", file});
            const long before = fileSize(file);
            const int started = kiv_process_start(p, KIV_PROCESS_OWN_GROUP);
            if (started == 1) kiv_process_wait(p, 10000);
            kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
            const bool ran = fileSize(file) > before;
            if ((started == 1) != ran) {
                if (++wrong <= 3) std::fprintf(stderr, "start %d answered %d, the child %s\n", i, started, ran ? "ran" : "did not run");
            }
        }
        std::fprintf(stderr, "%s: %d of %d starts answered wrongly\n", GetParam().name, wrong, kStarts);
        return wrong > 255 ? 255 : wrong;
    });
    unlink(file);
    EXPECT_EQ(status, 0) << "starts that answered wrongly (see above)";
}

INSTANTIATE_TEST_SUITE_P(ReapingHosts, ReapingHosts,
                         ::testing::Values(ReaperCase{"IgnoresSigchld", Reaper::IgnoresSigchld},
                                           ReaperCase{"WaitsForAnyChild", Reaper::WaitsForAnyChild}),
                         [](const ::testing::TestParamInfo<ReaperCase> &named) { return std::string(named.param.name); });

}  // namespace
