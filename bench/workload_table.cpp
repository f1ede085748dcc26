#include "workload_table.h"

#include <signal.h>
#include <sys/prctl.h>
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
        auto repeat = [](void (*f)()) {
            return [f](long long n) {
                for (long long i = 0; i < n; ++i) f();
            };
        };
        constexpr long long kMiB = 1 << 20;
        std::vector<Workload> made;
        // Receiving: the child writes lines of each kind, the host reads them
        // in text mode (binary: as they are).
        for (const char *kind : {"lf", "crlf", "none", "lf2", "crlf2"}) {
            const std::string k = kind;
            const std::string what = k == "none" ? "no line ends"
                                     : k.back() == '2' ? (k == "lf2" ? "2-byte LF lines" : "2-byte CR LF lines")
                                                       : (k == "lf" ? "LF lines" : "CR LF lines");
            made.push_back({"receive-" + k, true, [kind](long long n) { libraryReceive(n, kind); },
                            [kind](long long n) { rawReceive(n, kind); },
                            k == "lf" ? "<= 0.130" : k == "crlf" ? "<= 0.423" : "", "receive", "receive, " + what,
                            64 * kMiB});
        }
        for (const char *kind : {"lf", "none", "lf2"}) {
            const std::string k = kind;
            const std::string what = k == "none" ? "no line ends" : k == "lf" ? "LF lines" : "2-byte LF lines";
            made.push_back({"send-" + k, true, [kind](long long n) { librarySend(n, kind); },
                            [kind](long long n) { rawSend(n, kind); }, k == "lf" ? "<= 0.341" : "", "send",
                            "send, " + what, 64 * kMiB});
        }
        made.push_back({"receive-lf-binary", true, [](long long n) { libraryReceive(n, "lf", true); },
                        [](long long n) { rawReceive(n, "lf"); }, "", "binary", "receive, LF lines, binary",
                        64 * kMiB});
        made.push_back({"send-lf-binary", true, [](long long n) { librarySend(n, "lf", true); },
                        [](long long n) { rawSend(n, "lf", true); }, "", "binary", "send, LF lines, binary",
                        64 * kMiB});
        made.push_back({"fread-lf", true, [](long long n) { libraryReceiveStream(n, "lf"); },
                        [](long long n) { rawReceive(n, "lf"); }, "", "stream", "fread, LF lines", 64 * kMiB});
        made.push_back({"fread-crlf", true, [](long long n) { libraryReceiveStream(n, "crlf"); },
                        [](long long n) { rawReceive(n, "crlf"); }, "", "stream", "fread, CR LF lines", 64 * kMiB});
        made.push_back({"fwrite-lf", true, [](long long n) { librarySendStream(n, "lf"); },
                        [](long long n) { rawSend(n, "lf"); }, "", "stream", "fwrite, LF lines", 64 * kMiB});
        made.push_back({"cycle", false, cycles(libraryCycle, kChild), cycles(rawCycle, kChild), "<= 4000", "cycle",
                        "start-to-release cycle", 1});
        made.push_back({"cycle-bare", false, cycles(libraryCycle, kBareChild), cycles(rawCycle, kBareChild),
                        "<= 4000", "bare", "start-to-release cycle, bare child", 1});
        made.push_back({"cycle-slow", false, repeat(librarySlowCycle), repeat(rawSlowCycle), "<= 4000", "cycle",
                        "cycle, child ending after 20 ms", 1});
        made.push_back({"run-cycle", false, cycles(libraryRunCycle, kBareChild), cycles(rawRunCycle, kBareChild),
                        "<= 1500", "run", "run of a bare child", 1});
        made.push_back({"run-capture", true, libraryCapture, rawCapture, "", "run", "run capturing, binary",
                        128 * kMiB});
        // Through the child: a run's input copied back to its output.
        for (const char *kind : {"lf", "lf2", "none"}) {
            const std::string k = kind;
            made.push_back({"through-" + k, true, [kind](long long n) { libraryThrough(n, kind, false); },
                            [kind](long long n) { rawThrough(n, kind, false); }, "", "run",
                            "run through the child, " +
                                std::string(k == "lf" ? "LF lines" : k == "lf2" ? "2-byte LF lines" : "no line ends"),
                            64 * kMiB, [kind](long long n) {
                                throughInput(n, kind, false);
                                throughInput(n, kind, true);
                            }});
        }
        made.push_back({"through-binary", true, [](long long n) { libraryThrough(n, "lf", true); },
                        [](long long n) { rawThrough(n, "lf", true); }, "", "run",
                        "run through the child, LF lines, binary", 64 * kMiB,
                        [](long long n) { throughInput(n, "lf", false); }});
        return made;
    }();
    return all;
}

const Workload *findWorkload(const std::string &name) {
    for (const Workload &w : workloads())
        if (w.name == name) return &w;
    return nullptr;
}

BusyCore::BusyCore() {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // A benchmark killed before its destructor ran must not leave a
        // core spinning for ever.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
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
