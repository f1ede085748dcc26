// kiv_bench [--tiny] [--idle|--loaded] [--only GROUP,...] [--rounds N] [--instructions]:
// the library against the raw system calls, in one run, once on the machine
// as it is and once with a core kept busy by a process of the benchmark's
// own (users' machines are rarely idle). Each row gives the wall-time ratio,
// the CPU time of host and children per byte or per run on both sides and
// its ratio, the system calls, and with --instructions the host
// instructions the library adds (callgrind), so that one command gives
// every figure of a row.
// --tiny runs every benchmark once at small sizes, so that CI keeps it working.
// --only GROUP[,GROUP...] runs those rows alone: bare, cycle, big, receive,
// send, binary, stream, run.
// --rounds N: rounds per transfer row (21 by default).
// kiv_bench --icount [--tiny] [--only GROUP,...]: the instructions the library adds, under callgrind.
// kiv_bench --run WORKLOAD library|raw AMOUNT: one workload alone (for --icount).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "workload_table.h"
#include "workloads.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KIV_BENCH_COUNT_FROM_HERE() CALLGRIND_ZERO_STATS
#else
#define KIV_BENCH_COUNT_FROM_HERE() static_cast<void>(0)
#endif

using namespace kivbench;

namespace {

// System calls and instructions of each workload by its name, counted
// once: they do not depend on the machine's load.
struct Counts {
    std::map<std::string, SystemCalls> calls;
    std::map<std::string, Instructions> instructions;
};

Row withCounts(Row row, const Counts &counts, const std::string &workload) {
    const auto found = counts.calls.find(workload);
    if (found != counts.calls.end()) {
        row.libraryCalls = found->second.library;
        row.baselineCalls = found->second.raw;
    }
    const auto counted = counts.instructions.find(workload);
    if (counted != counts.instructions.end()) row.addedInstructions = counted->second.library - counted->second.raw;
    return row;
}

// The row groups that --only picks from, by name.
struct Only {
    std::string groups;  // empty: every group
    bool operator()(const std::string &group) const {
        if (groups.empty()) return true;
        const std::string g = "," + groups + ",";
        return g.find("," + group + ",") != std::string::npos;
    }
};

struct Settings {
    bool tiny = false;
    int rounds = 21;  // per transfer row
};

// Rounds per row: cycles are short, so many; a slow cycle's 20 ms hide the
// host's work and its row is there for its calls.
int roundsOf(const Workload &w, const Settings &s) {
    if (w.perByte) return s.tiny ? 1 : s.rounds;
    if (w.name == "cycle-slow") return s.tiny ? 2 : 31;
    if (w.name == "cycle") return s.tiny ? 3 : 301;
    return s.tiny ? 3 : 3001;
}

std::string titleOf(const Workload &w, long long amount) {
    if (!w.perByte) return w.title;
    return w.title + ", " + std::to_string(amount >> 20) + " MiB";
}

// A host that holds (and has touched) 2 GiB: a fork would copy its page tables.
int bigHostRows(const Settings &settings, std::vector<Row> &rows) {
    const size_t bigHost = settings.tiny ? (16u << 20) : (2ull << 30);
    const int cycleReps = settings.tiny ? 3 : 301;
    const auto cycle = [] { libraryCycle(kChild); };
    const auto rawCycleOfChild = [] { rawCycle(kChild); };
    const Row small = compare("", cycleReps, cycle, rawCycleOfChild, false, "");
    char *ballast =
        static_cast<char *>(mmap(nullptr, bigHost, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (ballast == MAP_FAILED) return 1;
    std::memset(ballast, 1, bigHost);
    const std::string held = std::to_string(bigHost >> 20) + " MiB";
    const Row big = compare("cycle, host holding " + held, cycleReps, cycle, rawCycleOfChild, false, "");
    munmap(ballast, bigHost);
    // The small host once more, so that a drift of the machine between
    // the measurements shows up in the baseline's row too.
    Row again = compare("", cycleReps, cycle, rawCycleOfChild, false, "");
    again.library = (small.library + again.library) / 2;
    again.baseline = (small.baseline + again.baseline) / 2;
    rows.push_back(big);
    rows.push_back({"  library: " + held + " host / small host", big.library, again.library, false, "<= 1.05x", 0});
    rows.push_back({"  raw calls: " + held + " host / small host", big.baseline, again.baseline, false, "", 0});
    return 0;
}

// The targets of the CPU ratio: binary transfers make the raw calls
// themselves; text mode adds one pass over each byte.
std::string cpuTarget(const Workload &w) {
    if (!w.perByte) return w.group == "run" ? "host<=1.10" : "";
    return w.name.find("binary") != std::string::npos || w.name == "run-capture" ? "<= 1.02" : "<= 1.10";
}

int runTable(const Settings &settings, const Counts &counts, const Only &only) {
    std::vector<Row> rows;
    for (const Workload &w : workloads()) {
        if (!only(w.group)) continue;
        const long long amount = w.perByte ? (settings.tiny ? (1 << 20) : w.amount) : 1;
        if (w.prepare) w.prepare(amount);
        Row row = compare(titleOf(w, amount), roundsOf(w, settings), [&] { w.library(amount); },
                          [&] { w.raw(amount); }, w.perByte, cpuTarget(w), static_cast<double>(amount));
        rows.push_back(withCounts(row, counts, w.name));
        std::fflush(stdout);
    }
    if (only("big") && bigHostRows(settings, rows) != 0) return 1;
    printTable(rows);
    return 0;
}

const char *valueOf(int argc, char **argv, const char *option) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return argv[i + 1];
    return nullptr;
}

bool has(int argc, char **argv, const char *option) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
        const Workload *w = findWorkload(argv[2]);
        if (w == nullptr) return 2;
        const long long amount = std::atoll(argv[4]);
        if (w->prepare) w->prepare(amount);
        // Under callgrind, only the workload itself is counted.
        KIV_BENCH_COUNT_FROM_HERE();
        (std::strcmp(argv[3], "raw") == 0 ? w->raw : w->library)(amount);
        return 0;
    }
    Settings settings;
    settings.tiny = has(argc, argv, "--tiny");
    if (const char *rounds = valueOf(argc, argv, "--rounds")) settings.rounds = std::atoi(rounds) > 0 ? std::atoi(rounds) : 1;
    // The program's own path: under valgrind, /proc/self/exe would name valgrind.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';
    const char *onlyGroups = valueOf(argc, argv, "--only");
    const Only only{onlyGroups != nullptr ? onlyGroups : ""};
    if (has(argc, argv, "--icount"))
        return printInstructionCounts(self, settings.tiny, [&only](const Workload &w) { return only(w.group); });
    Counts counts;
    if (canCountSystemCalls()) {
        // Counted only for the rows that run.
        for (const Workload &w : workloads())
            if (only(w.group)) counts.calls[w.name] = countSystemCalls(self, w);
    } else {
        std::printf("strace is not installed: no system-call counts\n");
    }
    if (has(argc, argv, "--instructions")) {
        if (canCountInstructions()) {
            for (const Workload &w : workloads())
                if (only(w.group)) counts.instructions[w.name] = countInstructions(self, w, settings.tiny);
        } else {
            std::printf("valgrind is not installed: no instruction counts\n");
        }
    }
    const bool idle = !has(argc, argv, "--loaded"), loaded = !has(argc, argv, "--idle");
    int status = 0;
    if (idle) {
        std::printf("Machine as it is (no load added):\n");
        status |= runTable(settings, counts, only);
    }
    if (loaded) {
        std::printf("%sWith one core kept busy by a spinning process:\n", idle ? "\n" : "");
        std::fflush(stdout);
        BusyCore busy;
        status |= runTable(settings, counts, only);
    }
    return status;
}
