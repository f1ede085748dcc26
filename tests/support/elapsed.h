// Time on the steady clock, for tests that hold a call to a bound: the wall
// clock may be set back or forward while a test runs.
#pragma once

#include <chrono>

namespace kivtest {

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace kivtest
