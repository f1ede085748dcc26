// A host of the library that a test watches from outside, as a program of
// its own: one the test may kill, and on Windows a program of the GUI
// subsystem (no console of its own). It reports on its standard output.
//   keep CHILD FLAGS   start CHILD "pid pause 60000" with FLAGS and its
//                      output piped, print "HOSTPID CHILDPID", then sleep
//                      for a minute (until the test kills it)
//   standard CHILD     start, stop and run CHILD in every way the library
//                      has, without a console and then with one of its own,
//                      and print each time its standard handles changed
//                      ("ok" when they never did)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "kiv_process.h"

namespace {

#ifdef _WIN32
// Saved at once: the standard handles are what the test watches change.
HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
#endif

void say(const std::string &text) {
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
#else
    if (write(1, text.data(), text.size()) < 0) std::exit(3);
#endif
}

long ownPid() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

int keep(const char *child, int flags) {
    kiv_process *p = kiv_process_create(child, "pid", "pause", "60000", nullptr);
    if (p == nullptr || kiv_process_start(p, flags | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY) != 1) return 2;
    std::string line;
    char c = 0;
    while (line.size() < 32 && kiv_process_receive(p, &c, 1) == 1 && c != '\n') line += c;
    say(std::to_string(ownPid()) + " " + line + "\n");
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}

#ifdef _WIN32
std::string hexOf(HANDLE h) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
    return text;
}

// Every change of the standard handles since before, said once per step.
struct Watch {
    HANDLE before[3];
    std::string changes;
    Watch() { save(); }
    void save() {
        for (int i = 0; i < 3; ++i) before[i] = GetStdHandle(STD_INPUT_HANDLE - static_cast<DWORD>(i));
    }
    void check(const std::string &step) {
        for (int i = 0; i < 3; ++i) {
            const HANDLE now = GetStdHandle(STD_INPUT_HANDLE - static_cast<DWORD>(i));
            if (now != before[i])
                changes += step + ": standard handle " + std::to_string(i) + " " + hexOf(before[i]) + " became " +
                           hexOf(now) + "\n";
        }
        save();  // each step is judged on its own
    }
};

void everyWay(const char *child, const std::string &round, Watch *watch) {
    watch->save();
    const int pipeSets[] = {0,
                            KIV_PROCESS_PIPE_TO,
                            KIV_PROCESS_PIPE_FROM,
                            KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM,
                            KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM,
                            KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_PIPE_ERROR,
                            KIV_PROCESS_PIPE_ERROR | KIV_PROCESS_ERROR_TO_FROM};  // refused
    kiv_process *missing = kiv_process_create("kiv-no-such-program-anywhere", nullptr);
    for (const int pipes : pipeSets) {
        kiv_process_start(missing, pipes);
        watch->check(round + ", failed start with pipes " + std::to_string(pipes));
    }
    kiv_process_release(missing, KIV_PROCESS_STOP_WAIT);
    const int modes[] = {KIV_PROCESS_STOP_WAIT, KIV_PROCESS_STOP_TERMINATE, 2 /* leaves it running */};
    for (const int pipes : pipeSets) {
        for (const int mode : modes) {
            const std::string step = round + ", pipes " + std::to_string(pipes) + ", stop mode " + std::to_string(mode);
            kiv_process *p = kiv_process_create(child, "pause", mode == KIV_PROCESS_STOP_TERMINATE ? "20000" : "50", nullptr);
            kiv_process_start(p, pipes);
            watch->check(step + ", after the start");
            kiv_process_stop(p, mode);
            watch->check(step + ", after the stop");
            kiv_process_release(p, mode);
            watch->check(step + ", after the release");
        }
    }
    kiv_process *run = kiv_process_create(child, "write", "6f6b", nullptr);
    kiv_process_capture output = {nullptr, 0};
    kiv_process_run(run, 0, "", 0, 20000, &output, nullptr);
    kiv_process_freeCapture(&output);
    kiv_process_release(run, KIV_PROCESS_STOP_WAIT);
    watch->check(round + ", a run");
}

int standard(const char *child) {
    Watch watch;
    everyWay(child, "without a console", &watch);
    AllocConsole();
    everyWay(child, "with a console of its own", &watch);
    say(watch.changes.empty() ? "ok\n" : watch.changes);
    return 0;
}
#else
int standard(const char *) {
    say("ok\n");
    return 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "keep") == 0) return keep(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "standard") == 0) return standard(argv[2]);
    return 1;
}
