#include "workload_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "workloads.h"

namespace kivbench {

const std::vector<Workload> &workloads() {
    static const std::vector<Workload> all = [] {
        auto cycles = [](void (*f)(const char *), const char *child) {
            return [f, child](long long n) {
                for (long long i = 0; i < n; ++i) f(child);
            };
        };
        return std::vector<Workload>{
            {"receive-lf", true, [](long long n) { libraryReceive(n, "lf"); }, [](long long n) { rawReceive(n, "lf"); },
             "<= 0.15"},
            {"receive-crlf", true, [](long long n) { libraryReceive(n, "crlf"); },
             [](long long n) { rawReceive(n, "crlf"); }, "<= 0.40"},
            {"receive-none", true, [](long long n) { libraryReceive(n, "none"); },
             [](long long n) { rawReceive(n, "none"); }, ""},
            {"send-lf", true, [](long long n) { librarySend(n, true); }, [](long long n) { rawSend(n, true); },
             "<= 0.35"},
            {"send-none", true, [](long long n) { librarySend(n, false); }, [](long long n) { rawSend(n, false); }, ""},
            {"receive-lf-binary", true, [](long long n) { libraryReceive(n, "lf", true); },
             [](long long n) { rawReceive(n, "lf"); }, ""},
            {"send-lf-binary", true, [](long long n) { librarySend(n, true, true); },
             [](long long n) { rawSend(n, true); }, ""},
            {"fread-lf", true, [](long long n) { libraryReceiveStream(n, "lf"); },
             [](long long n) { rawReceive(n, "lf"); }, ""},
            {"fwrite-lf", true, [](long long n) { librarySendStream(n, true); }, [](long long n) { rawSend(n, true); },
             ""},
            {"cycle", false, cycles(libraryCycle, kChild), cycles(rawCycle, kChild), "<= 4000"},
            {"cycle-bare", false, cycles(libraryCycle, kBareChild), cycles(rawCycle, kBareChild), "<= 4000"},
            {"run-capture", true, libraryCapture, rawCapture, ""},
            {"run-cycle", false, cycles(libraryRunCycle, kBareChild), cycles(rawRunCycle, kBareChild), ""},
            {"cycle-slow", false,
             [](long long n) {
                 for (long long i = 0; i < n; ++i) librarySlowCycle();
             },
             [](long long n) {
                 for (long long i = 0; i < n; ++i) rawSlowCycle();
             },
             "<= 4000"},
        };
    }();
    return all;
}

const Workload *findWorkload(const std::string &name) {
    for (const Workload &w : workloads())
        if (w.name == name) return &w;
    return nullptr;
}

BusyCore::BusyCore() {
    pid_ = fork();
    if (pid_ == 0) {
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
    }
}

BusyCore::~BusyCore() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
}

}  // namespace kivbench
