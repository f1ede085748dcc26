#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace kivbench {
namespace {

double seconds(const std::function<void()> &f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string human(const Row &r, double t) {
    char text[32];
    if (r.throughput) std::snprintf(text, sizeof text, "%.0f MiB/s", r.bytes / t / (1 << 20));
    else if (t < 1e-3) std::snprintf(text, sizeof text, "%.1f us", t * 1e6);
    else std::snprintf(text, sizeof text, "%.3f ms", t * 1e3);
    return text;
}

}  // namespace

Row compare(const std::string &name, int reps, const std::function<void()> &lib,
            const std::function<void()> &base, bool throughput, const std::string &target, double bytes) {
    std::vector<double> libTimes, baseTimes;
    lib();  // warm up both
    base();
    std::mt19937 coin(12345);
    for (int i = 0; i < reps; ++i) {
        if (coin() & 1) {
            libTimes.push_back(seconds(lib));
            baseTimes.push_back(seconds(base));
        } else {
            baseTimes.push_back(seconds(base));
            libTimes.push_back(seconds(lib));
        }
    }
    return {name, median(libTimes), median(baseTimes), throughput, target, bytes, -1, -1};
}

void printTable(const std::vector<Row> &rows) {
    std::printf("%-44s %14s %14s %8s %-10s %15s\n", "benchmark", "library", "baseline", "ratio", "  target",
                "calls lib/raw");
    for (const Row &r : rows) {
        const double ratio = r.throughput ? r.baseline / r.library : r.library / r.baseline;
        char calls[32] = "";
        if (r.libraryCalls >= 0 && r.baselineCalls >= 0)
            std::snprintf(calls, sizeof calls, "%.1f / %.1f", r.libraryCalls, r.baselineCalls);
        std::printf("%-44s %14s %14s %7.3fx  %-10s %15s\n", r.name.c_str(), human(r, r.library).c_str(),
                    human(r, r.baseline).c_str(), ratio, r.target.c_str(), calls);
    }
    std::printf("(system calls per cycle, or per 64 KiB moved, made by the host itself)\n");
}

}  // namespace kivbench
