// A small harness: each benchmark runs a library variant and a baseline
// alternately, several times, and reports the medians and their ratio.
#pragma once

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
};

// Runs lib and base in each of reps rounds, in an order drawn at random
// every round.
Row compare(const std::string &name, int reps, const std::function<void()> &lib,
            const std::function<void()> &base, bool throughput, const std::string &target, double bytes = 0);

void printTable(const std::vector<Row> &rows);

}  // namespace kivbench
