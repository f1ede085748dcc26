// How the API fuzzer reports: a trace of the program as it runs, a fault
// with that trace, and a watchdog that names a call blocked too long.
#pragma once

namespace apifuzz {

long long nowMs();

// Appends a line to the trace of the running program.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints the trace and the fault, and aborts (libFuzzer keeps the input).
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

void clearTrace();
void printTrace();

// Starts the watchdog thread; KIV_API_FUZZER_HANG_MS sets the longest a call
// may block (3000 ms unless set).
void startWatchdog();

// Marks one call on this thread for the watchdog, with a tighter bound when
// limitMs is above 0.
struct Timed {
    explicit Timed(int limitMs = 0);
    ~Timed();
    Timed(const Timed &) = delete;
    Timed &operator=(const Timed &) = delete;
};

// Faults already filed can be stepped around while the fixes land, so that
// the fuzzer explores past them: KIV_API_FUZZER_KNOWN lists them by name
// (comma-separated). Unset, every invariant is checked.
//   release-leak       close the directions before a release or a restart
//   ended-transfer     a transfer after isAlive answered 0 may give -1
//   cross-thread-close no close of the transfer's own direction, no lingerer
//   send-count         a send that a child ended part of the way may give -1
//   crossed-starts     two starts from two threads made one after the other
bool known(const char *name);

}  // namespace apifuzz
