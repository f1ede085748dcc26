/*
 * Times a library variant against a baseline and prints the results as a table. compare runs each
 * side once without recording it, then for each round measures both sides through measure in an
 * order drawn from a fixed-seed coin. Each round yields a wall time and a CPU time per side, and
 * per-round CPU ratios. compare stores the medians of these in a Row. printTable turns each Row
 * into one line, using human and cpuText for the cells, and leaves a cell empty when its value is
 * negative or NaN.
 */
#include "harness.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

namespace kivbench {
namespace {

// What one run of a side cost: wall time, and CPU time of the host and of
// the children it reaped meanwhile (each side reaps its own before it
// returns, so that their CPU time is counted in the same round).
struct Cost {
    double wall, host, children;
};

double secondsOf(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Sums user and system seconds for the given getrusage target, either RUSAGE_SELF or
// RUSAGE_CHILDREN.
double cpuOf(int who) {
    rusage u{};
    getrusage(who, &u);
    return secondsOf(u.ru_utime) + secondsOf(u.ru_stime);
}

// Both CPU readings are taken around the timed call, so each difference covers only f. The
// children's part counts only children that f reaped before returning.
Cost measure(const std::function<void()> &f) {
    const double host = cpuOf(RUSAGE_SELF), children = cpuOf(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {wall, cpuOf(RUSAGE_SELF) - host, cpuOf(RUSAGE_CHILDREN) - children};
}

// Takes v by value, so sorting leaves the caller's vector alone. With an even count the two middle
// values are averaged, so {3,1,4,2} gives (2+3)/2 = 2.5. An empty vector gives -1, which Row reads
// as not measured.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string human(const Row &r, double t) {
    char text[32];
    // Divides bytes by seconds and then by 2^20, so 64 MiB moved in 0.5 s prints as 128 MiB/s.
    // Cost rows below 1 ms are shown in microseconds.
    if (r.throughput) std::snprintf(text, sizeof text, "%.0f MiB/s", r.bytes / t / (1 << 20));
    else if (t < 1e-3) std::snprintf(text, sizeof text, "%.1f us", t * 1e6);
    else std::snprintf(text, sizeof text, "%.3f ms", t * 1e3);
    return text;
}

// CPU per byte in nanoseconds, or per run in microseconds.
std::string cpuText(const Row &r, double t) {
    char text[32] = "";
    // A negative time means not measured and leaves the cell empty.
    if (t < 0) return text;
    // For example, 0.01 s of CPU for 16777216 bytes gives about 0.596 ns/B.
    if (r.throughput) std::snprintf(text, sizeof text, "%.3f ns/B", t / r.bytes * 1e9);
    else std::snprintf(text, sizeof text, "%.1f us", t * 1e6);
    return text;
}

}  // namespace

Row compare(const std::string &name, int reps, const std::function<void()> &lib,
            const std::function<void()> &base, bool throughput, const std::string &target, double bytes) {
    std::vector<double> libTimes, baseTimes, libCpu, baseCpu, ratios, hostRatios;
    // These runs are not recorded, so any first-call setup on either side stays out of the timed
    // rounds.
    lib();  // warm up both
    base();
    // The fixed seed repeats the same order sequence on every call, while still keeping either
    // side from always running first.
    std::mt19937 coin(12345);
    for (int i = 0; i < reps; ++i) {
        Cost l{}, b{};
        if (coin() & 1) {
            l = measure(lib);
            b = measure(base);
        } else {
            b = measure(base);
            l = measure(lib);
        }
        libTimes.push_back(l.wall);
        baseTimes.push_back(b.wall);
        libCpu.push_back(l.host + l.children);
        baseCpu.push_back(b.host + b.children);
        // A round whose baseline CPU reads zero adds no ratio, so ratios can hold fewer than reps
        // entries. If it holds none, median yields -1 and the cell stays empty.
        if (b.host + b.children > 0) ratios.push_back((l.host + l.children) / (b.host + b.children));
        if (b.host > 0) hostRatios.push_back(l.host / b.host);
    }
    Row row{name, median(libTimes), median(baseTimes), throughput, target, bytes};
    row.libraryCpu = median(libCpu);
    row.baselineCpu = median(baseCpu);
    row.cpuRatio = median(ratios);
    row.hostCpuRatio = median(hostRatios);
    return row;
}

void printTable(const std::vector<Row> &rows) {
    std::printf("%-44s %12s %12s %7s %-10s %11s %11s %6s %6s %9s %13s\n", "benchmark", "library", "baseline", "ratio",
                "  target", "CPU lib", "CPU raw", "CPU", "host", "instr+", "calls lib/raw");
    for (const Row &r : rows) {
        // For a transfer, library 0.50 s against baseline 0.45 s prints 0.900x (speed over speed).
        // For a cycle, 110 us against 100 us prints 1.100x (cost over cost).
        const double ratio = r.throughput ? r.baseline / r.library : r.library / r.baseline;
        char calls[32] = "", cpu[16] = "", host[16] = "", added[16] = "";
        if (r.libraryCalls >= 0 && r.baselineCalls >= 0)
            std::snprintf(calls, sizeof calls, "%.1f / %.1f", r.libraryCalls, r.baselineCalls);
        if (r.cpuRatio >= 0) std::snprintf(cpu, sizeof cpu, "%.3f", r.cpuRatio);
        if (r.hostCpuRatio >= 0) std::snprintf(host, sizeof host, "%.3f", r.hostCpuRatio);
        // NaN means not counted. Per-byte counts keep three decimals and per-run counts are whole
        // numbers.
        if (!std::isnan(r.addedInstructions))
            std::snprintf(added, sizeof added, r.throughput ? "%.3f" : "%.0f", r.addedInstructions);
        std::printf("%-44s %12s %12s %6.3fx %-10s %11s %11s %6s %6s %9s %13s\n", r.name.c_str(),
                    human(r, r.library).c_str(), human(r, r.baseline).c_str(), ratio, r.target.c_str(),
                    cpuText(r, r.libraryCpu).c_str(), cpuText(r, r.baselineCpu).c_str(), cpu, host, added, calls);
    }
    std::printf(
        "(ratio: wall time, library's speed over raw's for a transfer, cost over cost for a cycle; CPU lib, CPU raw:\n"
        " user and system time of the host and its children per byte or per run; CPU, host: the median of each\n"
        " round's library / raw CPU time, host and children together, and the host alone; instr+: host\n"
        " instructions the library adds per byte or per run (callgrind, with --instructions); calls: system\n"
        " calls per cycle, or per 64 KiB moved, made by the host itself)\n");
}

}  // namespace kivbench
