// What the API fuzzer does to its own process beyond the shared host probes
// (tests/support): descriptors compared by what they are open on, numbers
// held, the descriptor limit's neighbour, and where a thread is.
#pragma once

#include <string>
#include <vector>

namespace apifuzz {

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
