// The workloads by name, for the modes that run one of them alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kivbench {

struct Workload {
    std::string name;
    bool perByte;  // the amount is bytes; else start-to-release cycles
    std::function<void(long long)> library;
    std::function<void(long long)> raw;
    std::string instructionTarget;  // added host instructions per unit, or ""
    // Its row in the timed table: the group that --only names, the title,
    // and the amount of one round at full size (bytes, or 1 cycle).
    std::string group;
    std::string title;
    long long amount;
    // Makes what both sides use before they run (a run's input), so that
    // neither is timed or counted making it; may be empty.
    std::function<void(long long)> prepare = nullptr;
};

const std::vector<Workload> &workloads();
const Workload *findWorkload(const std::string &name);

// Runs a busy loop on one core in a child process while alive, so that a
// measurement sees a machine that is not idle.
class BusyCore {
public:
    BusyCore();
    ~BusyCore();
    BusyCore(const BusyCore &) = delete;
    BusyCore &operator=(const BusyCore &) = delete;

private:
    int pid_ = -1;
};

// Each workload under callgrind, library and raw, at two amounts; prints the
// host's user-space instructions that the library adds per byte or per
// cycle, for the workloads chosen. Returns the process status.
int printInstructionCounts(const char *self, bool tiny, const std::function<bool(const Workload &)> &chosen);

// The host's instructions per byte or per cycle of a workload, library and
// raw (NaN where they could not be counted).
struct Instructions {
    double library;
    double raw;
};
bool canCountInstructions();
Instructions countInstructions(const char *self, const Workload &w, bool tiny);

// System calls of a workload, library and raw, per cycle or per 64 KiB moved
// (-1 where they could not be counted).
struct SystemCalls {
    double library;
    double raw;
};
bool canCountSystemCalls();
SystemCalls countSystemCalls(const char *self, const Workload &w);

}  // namespace kivbench
