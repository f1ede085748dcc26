// System calls: each workload runs alone under strace, which counts the
// host's own (not the children's, nor those a spawn's child makes before it
// runs the program), at two amounts, so that the program's setup cancels out.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "workload_table.h"

namespace kivbench {
namespace {

// Calls made by one run of `kiv_bench --run name side amount`, or -1.
double calls(const char *self, const std::string &name, const char *side, long long amount) {
    char outFile[] = "/tmp/kiv_bench_strace_XXXXXX";
    const int fd = mkstemp(outFile);
    if (fd < 0) return -1;
    close(fd);
    const std::string count = std::to_string(amount);
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
        execlp("strace", "strace", "-c", "-o", outFile, self, "--run", name.c_str(), side, count.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    double total = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::ifstream in(outFile);
        // The summary's last line: "100.00 seconds usecs/call calls [errors] total".
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string percent, seconds, perCall;
            double n;
            if (line.find(" total") != std::string::npos && (words >> percent >> seconds >> perCall >> n)) total = n;
        }
    }
    unlink(outFile);
    return total;
}

}  // namespace

bool canCountSystemCalls() { return std::system("strace -V > /dev/null 2>&1") == 0; }

SystemCalls countSystemCalls(const char *self, const Workload &w) {
    // Per cycle, or per 64 KiB moved. A transfer's calls depend on how often
    // it finds the pipe empty or full, which the tracing itself changes:
    // large amounts keep that to a few hundredths per 64 KiB.
    const long long a = w.perByte ? (4 << 20) : 4, b = w.perByte ? (36 << 20) : 12;
    const double unit = w.perByte ? 65536.0 : 1.0;
    SystemCalls result{-1, -1};
    double *sides[2] = {&result.library, &result.raw};
    const char *names[2] = {"library", "raw"};
    for (int side = 0; side < 2; ++side) {
        const double x = calls(self, w.name, names[side], a), y = calls(self, w.name, names[side], b);
        if (x >= 0 && y >= 0) *sides[side] = (y - x) / (static_cast<double>(b - a) / unit);
    }
    return result;
}

}  // namespace kivbench
