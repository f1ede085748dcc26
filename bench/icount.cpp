// Instruction counts: each workload runs alone under callgrind (the host
// only; the child is not traced), at two amounts, so that the start and the
// program's own setup cancel out. The difference between the library and
// the raw calls doing the same work, per byte or per cycle, does not depend
// on the machine's load, which makes it the figure to judge a change by.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "workload_table.h"

namespace kivbench {
namespace {

// Total instructions of one run of `kiv_bench --run name side amount`, or -1.
double instructions(const char *self, const std::string &name, const char *side, long long amount) {
    char outFile[] = "/tmp/kiv_bench_callgrind_XXXXXX";
    const int fd = mkstemp(outFile);
    if (fd < 0) return -1;
    close(fd);
    const std::string outOption = std::string("--callgrind-out-file=") + outFile;
    const std::string count = std::to_string(amount);
    const pid_t pid = fork();
    if (pid == 0) {
        // Quiet: the table is the output.
        if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
        execlp("valgrind", "valgrind", "--tool=callgrind", outOption.c_str(), self, "--run", name.c_str(), side,
               count.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        unlink(outFile);
        return -1;
    }
    std::ifstream in(outFile);
    double total = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            std::istringstream(line.substr(line.find(':') + 1)) >> total;
        }
    }
    unlink(outFile);
    return total;
}

}  // namespace

bool canCountInstructions() { return std::system("valgrind --version > /dev/null 2>&1") == 0; }

Instructions countInstructions(const char *self, const Workload &w, bool tiny) {
    const long long small = tiny ? (1 << 20) : (16 << 20), large = tiny ? (2 << 20) : (48 << 20);
    const long long fewCycles = 2, moreCycles = tiny ? 4 : 12;
    const long long a = w.perByte ? small : fewCycles, b = w.perByte ? large : moreCycles;
    Instructions per{std::nan(""), std::nan("")};
    double *sides[2] = {&per.library, &per.raw};
    const char *names[2] = {"library", "raw"};
    for (int side = 0; side < 2; ++side) {
        const double x = instructions(self, w.name, names[side], a), y = instructions(self, w.name, names[side], b);
        if (x >= 0 && y >= 0) *sides[side] = (y - x) / static_cast<double>(b - a);
    }
    return per;
}

int printInstructionCounts(const char *self, bool tiny, const std::function<bool(const Workload &)> &chosen) {
    if (!canCountInstructions()) {
        std::printf("valgrind is not installed: no instruction counts\n");
        return 0;
    }
    std::printf("host user-space instructions (callgrind), per byte or per cycle; added = library - raw\n");
    std::printf("%-18s %12s %12s %12s  %s\n", "workload", "library", "raw", "added", "target");
    int failures = 0;
    for (const Workload &w : workloads()) {
        if (!chosen(w)) continue;
        const Instructions per = countInstructions(self, w, tiny);
        if (std::isnan(per.library) || std::isnan(per.raw)) ++failures;
        const char *format = w.perByte ? "%-18s %12.3f %12.3f %12.3f  %s\n" : "%-18s %12.0f %12.0f %12.0f  %s\n";
        std::printf(format, w.name.c_str(), per.library, per.raw, per.library - per.raw, w.instructionTarget.c_str());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace kivbench
