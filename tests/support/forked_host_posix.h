// Hosts that the test program cannot be itself without harming its other
// tests: run in a forked copy of it (a host that ignores SIGCHLD or reaps
// every child), and in a pid namespace of its own with a small pid_max,
// where pids come round again within a second (CI runs as root; elsewhere
// the tests that need one skip).
#pragma once

#include <sys/types.h>

#include <functional>

namespace kivtest {

// The exit status of a forked copy of the program that runs body and exits
// with what it returns (0..255); -1 when it did not exit normally.
int inForkedHost(const std::function<int()> &body);

// As inForkedHost, as the first process of a new pid namespace whose
// pid_max is pidMax; kNoPidNamespace when the machine does not allow one.
constexpr int kNoPidNamespace = 77;
int inPidNamespace(int pidMax, const std::function<int()> &body);

// A child of the caller that got this pid (children are made and end at
// once until one gets it), heading a group of its own when ownGroup is set,
// that runs pausingProgram (the test child) pausing for a minute; -1 when
// no child got the pid within two rounds of pidMax.
pid_t childWithPid(pid_t pid, int pidMax, bool ownGroup, const char *pausingProgram);

// The child still runs (not ended, whoever its parent is).
bool stillRuns(pid_t pid);

}  // namespace kivtest
