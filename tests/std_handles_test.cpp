// What a start does with the host's own standard descriptors: a host that has
// closed some of 0..2 still gets descriptors above 2 for its pipes, and a
// child without a pipe on a slot gets what the host holds there at the moment
// of the start.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kiv_process.h"
#include "test_support.h"

namespace {

#ifdef _WIN32
int dupDescriptor(int fd) { return _dup(fd); }
int dupOnto(int fd, int target) { return _dup2(fd, target); }
int closeDescriptor(int fd) { return _close(fd); }
#else
int dupDescriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
int dupOnto(int fd, int target) { return dup2(fd, target); }
int closeDescriptor(int fd) { return close(fd); }
#endif

// Closes the host's descriptors of these numbers while it lives, and puts
// them back after.
class ClosedDescriptors {
public:
    explicit ClosedDescriptors(std::vector<int> fds) : fds_(std::move(fds)) {
        for (int fd : fds_) {
            saved_.push_back(dupDescriptor(fd));
            closeDescriptor(fd);
        }
    }
    ~ClosedDescriptors() {
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (saved_[i] < 0) continue;
            dupOnto(saved_[i], fds_[i]);
            closeDescriptor(saved_[i]);
        }
    }
    ClosedDescriptors(const ClosedDescriptors &) = delete;
    ClosedDescriptors &operator=(const ClosedDescriptors &) = delete;

private:
    std::vector<int> fds_;
    std::vector<int> saved_;
};

struct ClosedCase {
    const char *name;
    std::vector<int> closed;
};

class StandardHandlesClosed : public ::testing::TestWithParam<ClosedCase> {};

// One start of an echo child with both pipes, a line there and back, and
// what the host saw of it.
struct Talk {
    int toFd = -1;
    int fromFd = -1;
    int sent = -1;
    std::string back;
};

Talk talkOnce(const std::string &line) {
    Talk seen;
    kiv_process *p = kivtest::childRecord({"echo"});
    if (kivtest::startChild(p, 3) == 1) {
        seen.toFd = kiv_process_getToFd(p);
        seen.fromFd = kiv_process_getFromFd(p);
        // A close that misses the pipe would leave the child waiting for its
        // input to end: the watchdog turns that into a failure.
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            if (!kivtest::eventually([&] { return done.load(); }, 20000))
                kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
        });
        seen.sent = kiv_process_send(p, line.data(), static_cast<int>(line.size()));
        kiv_process_closeTo(p);
        seen.back = kivtest::receiveAll(p);
        done = true;
        watchdog.join();
    }
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    return seen;
}

// The host's pipes never land on a free standard number: the descriptors are
// above 2, data goes both ways, and closing To ends the child's input.
TEST_P(StandardHandlesClosed, HostTalksToItsChild) {
    Talk seen;
    {
        ClosedDescriptors closed(GetParam().closed);
        seen = talkOnce("hello\n");
    }
    EXPECT_GT(seen.toFd, 2);
    EXPECT_GT(seen.fromFd, 2);
    EXPECT_EQ(seen.sent, 6);
    EXPECT_EQ(seen.back, "hello\n");
}

// The same from several threads at once, whose starts make their
// descriptors at the same time.
TEST_P(StandardHandlesClosed, ThreadsTalkToTheirChildren) {
    constexpr int kThreads = 4;
    constexpr int kCycles = 25;
    std::atomic<int> wrong{0};
    std::string streamsBefore, streamsAfter;
    {
        ClosedDescriptors closed(GetParam().closed);
        streamsBefore = kivtest::standardStreams();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &wrong] {
                for (int cycle = 0; cycle < kCycles; ++cycle) {
                    const std::string line = std::to_string(t) + " " + std::to_string(cycle) + "\n";
                    const Talk seen = talkOnce(line);
                    if (seen.toFd <= 2 || seen.fromFd <= 2 || seen.back != line) ++wrong;
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        streamsAfter = kivtest::standardStreams();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(streamsAfter, streamsBefore);
}

INSTANTIATE_TEST_SUITE_P(StandardHandles, StandardHandlesClosed,
                         ::testing::Values(ClosedCase{"Input", {0}}, ClosedCase{"InputAndError", {0, 2}}),
                         [](const ::testing::TestParamInfo<ClosedCase> &param) {
                             return std::string(param.param.name);
                         });

#ifndef _WIN32
// The byte count that a "count" child reads from the host's fd 0 as it is.
std::string countOfHostInput() {
    kiv_process *p = kivtest::childRecord({"count"});
    std::string seen = "no start";
    if (kiv_process_start(p, KIV_PROCESS_PIPE_FROM) == 1) seen = kivtest::receiveAll(p);
    kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    return seen;
}

// Runs in a fresh copy of the test program, whose first start happens with
// fd 0 closed: the child reads /dev/null; once the host puts a pipe on 0 the
// next child reads that; closed again, /dev/null again.
void inputOfTheMoment() {
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0 || write(fds[1], "abc", 3) != 3) _exit(3);
    close(fds[1]);
    close(0);
    const std::string closedFirst = countOfHostInput();
    dup2(fds[0], 0);
    close(fds[0]);
    const std::string reopened = countOfHostInput();
    close(0);
    const std::string closedAgain = countOfHostInput();
    if (saved >= 0) dup2(saved, 0);
    if (closedFirst != "0\n" || reopened != "3\n" || closedAgain != "0\n") {
        fprintf(stderr, "seen [%s] [%s] [%s]\n", closedFirst.c_str(), reopened.c_str(), closedAgain.c_str());
        _exit(1);
    }
    _exit(0);
}

TEST(StandardHandles, ChildGetsTheHostInputOfTheMoment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no start made before
    EXPECT_EXIT(inputOfTheMoment(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
