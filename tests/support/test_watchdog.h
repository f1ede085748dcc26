// Every test runs against a time limit: a test still running at its limit
// is named on standard error, with the host's threads and children, and
// the test program ends there and then (exit status 1) instead of hanging
// until the runner gives up on the whole group.
//
// The limit is kDefaultSeconds, times the slowness of the run, which the
// program sees for itself: ASan 3, TSan 4, valgrind 10, Wine 8 (each about
// three times the slowest test of that run on two busy cores); and times
// KIV_TEST_TIME_SCALE from the environment when set (a slower machine; 0
// turns the watchdog off, for a debugger).
#pragma once

namespace kivtest {

constexpr int kDefaultSeconds = 20;

// The running test may take up to this many seconds, scaled like the
// default: for the tests that are long by design.
void allowSeconds(int seconds);

}  // namespace kivtest
