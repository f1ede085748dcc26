// Hosts that reap children themselves, as the header allows: one that
// ignores SIGCHLD (the system reaps at once) and one whose thread waits for
// any child (waitpid(-1), as event loops and shells do). Each runs in a
// forked copy of the test program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

// While it lives, the host reaps every child itself.
class HostReaping {
public:
    explicit HostReaping(Reaper reaper) : reaper_(reaper) {
        if (reaper_ == Reaper::IgnoresSigchld) {
            struct sigaction ignore;
            std::memset(&ignore, 0, sizeof ignore);
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGCHLD, &ignore, nullptr);
        } else {
            reaper_thread_ = std::thread([this] {
                while (!done_.load()) {
                    int status = 0;
                    if (waitpid(-1, &status, WNOHANG) <= 0) usleep(20);
                }
            });
        }
    }
    ~HostReaping() {
        done_.store(true);
        if (reaper_thread_.joinable()) reaper_thread_.join();
    }
    HostReaping(const HostReaping &) = delete;
    HostReaping &operator=(const HostReaping &) = delete;

private:
    Reaper reaper_;
    std::atomic<bool> done_{false};
    std::thread reaper_thread_;
};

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
    constexpr int kStarts = 300;
    char file[] = "/tmp/kiv-touched-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    const Reaper reaper = GetParam().reaper;
    const int status = kivtest::inForkedHost([&] {
        HostReaping reaping(reaper);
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
