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

// The child has ended and is not yet reaped (a zombie).
bool hasEnded(int pid);

// "3 4 7": a list for a failure report.
std::string describe(const std::vector<int> &list);

// The same with each descriptor's target, and each process's command line.
std::string describeDescriptors(const std::vector<int> &fds);
std::string describeProcesses(const std::vector<int> &pids);

// Each open descriptor with what it is open on ("7=pipe:[123]"), so that a
// descriptor closed and another opened on the same number differ.
std::vector<std::string> descriptorTargets();

// Holds every free descriptor number below top (on /dev/null), so that the
// next descriptors made take numbers from top on; the caller closes them.
std::vector<int> occupyBelow(int top);

// The highest descriptor open, or -1.
int highestDescriptor();

// Whether the thread is inside a system call (blocked or not) rather than
// running in user space: a thread that called into a blocking operation and
// is seen in a system call is inside that operation.
bool inSystemCall(int tid);

// Points descriptors 0 and 1 at /dev/null, so that a child started without a
// pipe on a slot neither waits on a terminal nor writes into the log.
void quietStandardStreams();

}  // namespace apifuzz
