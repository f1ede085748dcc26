// kiv_bench [--tiny] [--idle|--loaded]: the library against the raw system
// calls, in one run, once on the machine as it is and once with a core kept
// busy by a process of the benchmark's own (users' machines are rarely idle).
// --tiny runs every benchmark once at small sizes, so that CI keeps it working.
// --only GROUP[,GROUP...] runs those rows alone: bare, cycle, big, receive,
// send, binary, stream, run.
// kiv_bench --icount [--tiny]: the instructions the library adds, under callgrind.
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

using namespace kivbench;

namespace {

// System calls of each workload by its name, counted once: they do not
// depend on the machine's load.
using CallCounts = std::map<std::string, SystemCalls>;

Row withCalls(Row row, const CallCounts &counts, const std::string &workload) {
    const auto found = counts.find(workload);
    if (found != counts.end()) {
        row.libraryCalls = found->second.library;
        row.baselineCalls = found->second.raw;
    }
    return row;
}

// The row groups that --only picks from, by name.
struct Only {
    std::string groups;  // empty: every group
    bool operator()(const char *group) const {
        if (groups.empty()) return true;
        const std::string g = "," + groups + ",";
        return g.find("," + std::string(group) + ",") != std::string::npos;
    }
};

// The group whose rows show a workload's system calls.
const char *groupOf(const std::string &workload) {
    if (workload == "cycle-bare") return "bare";
    if (workload == "cycle" || workload == "cycle-slow") return "cycle";
    if (workload.rfind("run-", 0) == 0) return "run";
    if (workload.find("binary") != std::string::npos) return "binary";
    if (workload.rfind("fread", 0) == 0 || workload.rfind("fwrite", 0) == 0) return "stream";
    return workload.rfind("send", 0) == 0 ? "send" : "receive";
}

int runTable(bool tiny, const CallCounts &counts, const Only &only) {
    const long long bytes = tiny ? (1 << 20) : (256ll << 20);
    const size_t bigHost = tiny ? (16u << 20) : (2ull << 30);
    const int cycleReps = tiny ? 3 : 301;
    const int bareCycleReps = tiny ? 3 : 3001;
    const int streamReps = tiny ? 1 : 15;
    const double mib = static_cast<double>(bytes);
    const std::string size = std::to_string(bytes >> 20) + " MiB";
    const auto cycle = [](const char *child) { return [child] { libraryCycle(child); }; };
    const auto rawCycleOf = [](const char *child) { return [child] { rawCycle(child); }; };

    std::vector<Row> rows;
    if (only("bare"))
        rows.push_back(withCalls(compare("start-to-release cycle, bare child", bareCycleReps, cycle(kBareChild),
                                         rawCycleOf(kBareChild), false, "<= 1.04x"),
                                 counts, "cycle-bare"));
    if (only("cycle")) {
        Row small = compare("start-to-release cycle", cycleReps, cycle(kChild), rawCycleOf(kChild), false, "<= 1.03x");
        rows.push_back(withCalls(small, counts, "cycle"));
        // Its 20 ms hide the host's work; the row is there for its calls.
        rows.push_back(withCalls(compare("cycle, child ending after 20 ms", tiny ? 2 : 31, librarySlowCycle,
                                         rawSlowCycle, false, ""),
                                 counts, "cycle-slow"));
    }
    if (only("big")) {
        const Row small = compare("", cycleReps, cycle(kChild), rawCycleOf(kChild), false, "");
        // A host that holds (and has touched) 2 GiB: a fork would copy its page tables.
        char *ballast = static_cast<char *>(mmap(nullptr, bigHost, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (ballast == MAP_FAILED) return 1;
        std::memset(ballast, 1, bigHost);
        const std::string held = std::to_string(bigHost >> 20) + " MiB";
        const Row big =
            compare("cycle, host holding " + held, cycleReps, cycle(kChild), rawCycleOf(kChild), false, "");
        munmap(ballast, bigHost);
        // The small host once more, so that a drift of the machine between
        // the measurements shows up in the baseline's row too.
        Row again = compare("", cycleReps, cycle(kChild), rawCycleOf(kChild), false, "");
        again.library = (small.library + again.library) / 2;
        again.baseline = (small.baseline + again.baseline) / 2;
        rows.push_back(big);
        rows.push_back({"  library: " + held + " host / small host", big.library, again.library, false, "<= 1.05x", 0});
        rows.push_back({"  raw calls: " + held + " host / small host", big.baseline, again.baseline, false, "", 0});
    }
    if (only("receive")) {
        for (const char *kind : {"lf", "crlf", "none"}) {
            const std::string k = kind;
            rows.push_back(withCalls(
                compare("receive " + size + ", " + k + (k == "none" ? " line ends" : " lines"), streamReps,
                        [&] { libraryReceive(bytes, kind); }, [&] { rawReceive(bytes, kind); }, true,
                        k == "crlf" ? ">= 0.90x" : ">= 0.95x", mib),
                counts, "receive-" + k));
        }
    }
    if (only("send")) {
        for (bool lines : {true, false}) {
            rows.push_back(withCalls(compare("send " + size + ", " + (lines ? "lf lines" : "no line ends"),
                                             streamReps, [&] { librarySend(bytes, lines); },
                                             [&] { rawSend(bytes, lines); }, true, lines ? ">= 0.90x" : ">= 0.97x", mib),
                                     counts, lines ? "send-lf" : "send-none"));
        }
    }
    if (only("binary")) {
        // Binary mode skips the codec: the same lines at the raw calls' speed.
        rows.push_back(withCalls(compare("receive " + size + ", lf lines, binary", streamReps,
                                         [&] { libraryReceive(bytes, "lf", true); }, [&] { rawReceive(bytes, "lf"); },
                                         true, ">= 0.97x", mib),
                                 counts, "receive-lf-binary"));
        rows.push_back(withCalls(compare("send " + size + ", lf lines, binary", streamReps,
                                         [&] { librarySend(bytes, true, true); }, [&] { rawSend(bytes, true); }, true,
                                         ">= 0.97x", mib),
                                 counts, "send-lf-binary"));
    }
    if (only("stream")) {
        rows.push_back(withCalls(compare("fread " + size + ", lf lines (stream)", streamReps,
                                         [&] { libraryReceiveStream(bytes, "lf"); }, [&] { rawReceive(bytes, "lf"); },
                                         true, ">= 0.85x", mib),
                                 counts, "fread-lf"));
        rows.push_back(withCalls(compare("fwrite " + size + ", lf lines (stream)", streamReps,
                                         [&] { librarySendStream(bytes, true); }, [&] { rawSend(bytes, true); }, true,
                                         ">= 0.85x", mib),
                                 counts, "fwrite-lf"));
    }
    if (only("run")) {
        // kiv_process_run against posix_spawn and a poll loop over the same
        // pipes, capturing into a block that grows the same way.
        rows.push_back(withCalls(compare("run of a bare child that exits at once", bareCycleReps,
                                         [] { libraryRunCycle(kBareChild); }, [] { rawRunCycle(kBareChild); }, false,
                                         "<= 1.05x"),
                                 counts, "run-cycle"));
        const long long captured = tiny ? (1 << 20) : (128ll << 20);
        rows.push_back(withCalls(compare("run capturing " + std::to_string(captured >> 20) + " MiB, binary",
                                         streamReps, [&] { libraryCapture(captured); }, [&] { rawCapture(captured); },
                                         true, ">= 0.95x", static_cast<double>(captured)),
                                 counts, "run-capture"));
    }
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
        (std::strcmp(argv[3], "raw") == 0 ? w->raw : w->library)(std::atoll(argv[4]));
        return 0;
    }
    const bool tiny = has(argc, argv, "--tiny");
    // The program's own path: under valgrind, /proc/self/exe would name valgrind.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';
    if (has(argc, argv, "--icount")) return printInstructionCounts(self, tiny);
    const char *onlyGroups = valueOf(argc, argv, "--only");
    const Only only{onlyGroups != nullptr ? onlyGroups : ""};
    CallCounts counts;
    if (canCountSystemCalls()) {
        // Counted only for the rows that run.
        for (const Workload &w : workloads())
            if (only(groupOf(w.name))) counts[w.name] = countSystemCalls(self, w);
    } else {
        std::printf("strace is not installed: no system-call counts\n");
    }
    const bool idle = !has(argc, argv, "--loaded"), loaded = !has(argc, argv, "--idle");
    int status = 0;
    if (idle) {
        std::printf("Machine as it is (no load added):\n");
        status |= runTable(tiny, counts, only);
    }
    if (loaded) {
        std::printf("%sWith one core kept busy by a spinning process:\n", idle ? "\n" : "");
        std::fflush(stdout);
        BusyCore busy;
        status |= runTable(tiny, counts, only);
    }
    return status;
}
