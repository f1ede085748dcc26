// A small harness: each benchmark runs a library variant and a baseline
// alternately, several times, and reports the medians and their ratio, in
// wall time and in the CPU time that the host and its children spent.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace kivbench {

struct Row {
    std::string name;
    double library;   // median seconds per run
    double baseline;  // median seconds per run
    bool throughput;  // the ratio is baseline/library (speed), else library/baseline (cost)
    std::string target;
    double bytes;     // per run, for throughput rows
    double libraryCalls = -1;   // system calls per cycle or per 64 KiB, -1 when not counted
    double baselineCalls = -1;
    // CPU time (getrusage: user and system, of the host and of the children
    // it reaped) per run, medians; and the medians of each round's ratio
    // library / baseline, of host and children together and of the host
    // alone. Negative when not measured.
    double libraryCpu = -1, baselineCpu = -1;
    double cpuRatio = -1, hostCpuRatio = -1;
    double addedInstructions = std::nan("");  // per byte or per cycle (callgrind); NaN when not counted
};

// Runs lib and base in each of reps rounds, in an order drawn at random
// every round.
Row compare(const std::string &name, int reps, const std::function<void()> &lib,
            const std::function<void()> &base, bool throughput, const std::string &target, double bytes = 0);

void printTable(const std::vector<Row> &rows);

}  // namespace kivbench
