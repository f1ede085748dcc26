#include "test_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "host_state.h"
#include "test_support.h"

namespace kivtest {

namespace {

using Clock = std::chrono::steady_clock;

struct Slowness {
    double factor;
    std::string why;
};

// What this run costs against a plain build on the machine.
Slowness slownessOfThisRun() {
    Slowness s{1.0, "plain"};
#if defined(__SANITIZE_ADDRESS__)
    s = {3.0, "ASan"};
#elif defined(__SANITIZE_THREAD__)
    s = {4.0, "TSan"};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    s = {3.0, "ASan"};
#elif __has_feature(thread_sanitizer)
    s = {4.0, "TSan"};
#endif
#endif
    // valgrind puts its own preload library into every program it runs.
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) s = {10.0, "valgrind"};
    if (underWine()) s = sizeof(void *) == 4 ? Slowness{8.0, "32-bit Wine"} : Slowness{8.0, "64-bit Wine"};
    if (const char *scale = std::getenv("KIV_TEST_TIME_SCALE")) {
        const double extra = std::atof(scale);
        if (extra >= 0) {
            s.factor *= extra;
            s.why += ", KIV_TEST_TIME_SCALE " + std::string(scale);
        }
    }
    return s;
}

// Raw writes: the thread that hangs may hold the lock of a C stream.
void say(const std::string &text) {
#ifdef _WIN32
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
#else
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(2, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
#endif
}

// The state lives for the whole program (never freed), so that the timer's
// thread can outlast the test framework's listener at the program's end.
// The tests' side touches only atomics: a lock or a condition variable
// would make the Windows threads runtime open handles in the middle of a
// test, which the tests count.
class Watchdog {
public:
    // Before the first test, so that whatever the thread costs the host is
    // there before any test looks.
    void begin() {
        if (timer_.joinable()) return;
        quitting_ = false;
        ready_ = false;
        timer_ = std::thread([this] { watch(); });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void start(const std::string &test) {
        disarm();
        test_ = test;
        seconds_ = kDefaultSeconds;
        started_ = now();
        if (slowness_.factor > 0) deadline_.store(deadlineFor(kDefaultSeconds));
    }

    void stop() { disarm(); }

    void allow(int seconds) {
        long long armed = deadline_.load();
        if (armed == kIdle) return;
        seconds_ = seconds;
        if (armed == kFiring || !deadline_.compare_exchange_strong(armed, deadlineFor(seconds))) waitForTheEnd();
    }

    // The thread ends before the program does, so that no checker of
    // leaks counts its stack.
    void quit() {
        quitting_ = true;
        if (timer_.joinable()) timer_.join();
    }

private:
    static constexpr long long kIdle = 0, kFiring = -1;

    static long long now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    long long deadlineFor(int seconds) const {
        return started_ + static_cast<long long>(seconds * slowness_.factor * 1e9);
    }

    // Once the watchdog fires, the test is not to go on (nor touch the
    // name it reports): the program ends in a moment.
    void disarm() {
        if (deadline_.exchange(kIdle) == kFiring) waitForTheEnd();
    }
    [[noreturn]] static void waitForTheEnd() {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    void watch() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ready_ = true;
        while (!quitting_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            long long armed = deadline_.load();
            if (armed > kIdle && now() >= armed && deadline_.compare_exchange_strong(armed, kFiring)) fire();
        }
    }

    [[noreturn]] void fire() {
        const double ran = static_cast<double>(now() - started_) / 1e9;
        char head[512];
        std::snprintf(head, sizeof head,
                      "\n[ WATCHDOG ] %s has run for %.0f s, past its limit of %.0f s (%d s x %.4g, %s): "
                      "it hangs. The test program ends here.\n",
                      test_.c_str(), ran, seconds_ * slowness_.factor, seconds_.load(), slowness_.factor,
                      slowness_.why.c_str());
        say(head);
        say("[ WATCHDOG ] threads of the test program:\n" + describeThreads());
        const std::vector<long> children = descendantProcesses();
        say("[ WATCHDOG ] its children (ended with it): " + describeProcesses(children) + "\n");
        // Children hold the test's standard error, and the runner reads it
        // to its end: they must not outlive the program.
        for (long pid : children) killProcess(pid);
        std::fflush(stdout);
#ifdef _WIN32
        TerminateProcess(GetCurrentProcess(), 1);
#endif
        std::_Exit(1);
    }

    const Slowness slowness_ = slownessOfThisRun();
    std::thread timer_;
    std::atomic<bool> ready_{false}, quitting_{false};
    // Written by the tests' side only while the deadline is idle; read by
    // the timer only once it has taken the deadline for firing.
    std::string test_;
    std::atomic<int> seconds_{kDefaultSeconds};
    std::atomic<long long> started_{0};
    std::atomic<long long> deadline_{kIdle};
};

Watchdog &watchdog() {
    static Watchdog *const one = new Watchdog;
    return *one;
}

// Both owned by the test framework, which deletes them at the program's end.
class Listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override {
        watchdog().start(std::string(test.test_suite_name()) + "." + test.name());
    }
    void OnTestEnd(const ::testing::TestInfo &) override { watchdog().stop(); }
};
class Running : public ::testing::Environment {
    void SetUp() override { watchdog().begin(); }
    void TearDown() override { watchdog().quit(); }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    ::testing::AddGlobalTestEnvironment(new Running);
    return true;
}();

}  // namespace

void allowSeconds(int seconds) { watchdog().allow(seconds); }

}  // namespace kivtest
