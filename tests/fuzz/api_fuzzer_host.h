// What the API fuzzer observes of its own process from outside the library:
// its open descriptors and its child processes, read from /proc.
#pragma once

#include <string>
#include <vector>

namespace apifuzz {

// The descriptors open in this process, in ascending order.
std::vector<int> openDescriptors();

// The process ids of this process's children, running or not yet reaped.
std::vector<int> childProcesses();

// "3 4 7": a list for a failure report.
std::string describe(const std::vector<int> &list);

// The same with each descriptor's target, and each process's command line.
std::string describeDescriptors(const std::vector<int> &fds);
std::string describeProcesses(const std::vector<int> &pids);

// Points descriptors 0 and 1 at /dev/null, so that a child started without a
// pipe on a slot neither waits on a terminal nor writes into the log.
void quietStandardStreams();

}  // namespace apifuzz
