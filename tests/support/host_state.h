// What a host holds that a library call could leave behind: descriptors
// (handles on Windows), its standard streams, and children running or not
// yet reaped. Plain functions and a snapshot, with no test framework, so
// that the suite and the API fuzzer take the same measure.
#pragma once

#include <string>
#include <vector>

namespace kivtest {

// Open descriptors of this process (Linux), or handles (Windows).
int openDescriptorCount();
// The same, listed ascending: descriptor numbers, or handle values.
std::vector<int> heldDescriptors();
// "3=pipe:[123] 4=/dev/null" or "0x1c4=Event": each with what it is, for a
// failure report; "(none)" for an empty list.
std::string describeHeld(const std::vector<int> &held);

// What the host's own standard streams are (fds 0..2 on Linux, the standard
// handles on Windows), to compare before and after a start.
std::string standardStreams();

// This process's children, running or ended and not yet reaped, ascending
// (Linux; empty on Windows, where an ended child leaves nothing to reap and
// no parent link is kept).
std::vector<long> childProcesses();
// Of those, the ended ones not yet reaped (0 where none can exist).
int zombieChildren();
// Of those, the ones still running.
int runningChildren();

// The process runs (a zombie does not run).
bool processRuns(long pid);

// "812: prog arg; 813: (ended, not reaped)", "(none)" for an empty list.
std::string describeProcesses(const std::vector<long> &pids);

// This process's children, theirs, and so on (on Windows too, where a
// process names its parent), ascending.
std::vector<long> descendantProcesses();
// Ends that process at once, without a word to it.
void killProcess(long pid);

// Each thread of this process, one a line, the calling one marked, with
// what it waits in where the system says (Linux: its state, kernel wait
// channel and system call number).
std::string describeThreads();

// The host's state at one moment; a later one compared with it names every
// difference.
struct HostState {
    HostState();

    std::vector<int> descriptors;
    int descriptorCount;
    std::string streams;
    std::vector<long> children;
    int zombies;

    // Empty when now is as before; otherwise one line per difference, with
    // the descriptors' targets and the children's command lines.
    std::string changesSince(const HostState &before) const;
};

}  // namespace kivtest
