// What a Linux host holds, read from /proc: its descriptors, its standard
// streams and its children.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "descriptors.h"
#include "host_state.h"

namespace kivtest {

namespace {
// State letter and parent of a process, from /proc/PID/stat; false if gone.
bool statOf(long pid, char *state, long *parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    try {
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {  // the process went away during the read (ESRCH)
        return false;
    }
    const size_t close = all.rfind(')');
    if (close == std::string::npos || close + 2 > all.size()) return false;
    std::istringstream rest(all.substr(close + 2));
    return static_cast<bool>(rest >> *state >> *parent);
}
}  // namespace

int openDescriptorCount() { return static_cast<int>(openDescriptors().size()); }

std::vector<int> heldDescriptors() { return openDescriptors(); }

std::string describeHeld(const std::vector<int> &held) { return describeDescriptors(held); }

std::string standardStreams() {
    std::string all;
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st;
        all += fstat(fd, &st) == 0 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : "closed";
        all += " ";
    }
    return all;
}

// Children are listed per thread (the thread that made them), so every
// thread of the process is read.
std::vector<long> childProcesses() {
    std::vector<long> pids;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return pids;
    while (dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        for (long pid = 0; in >> pid;) pids.push_back(pid);
    }
    closedir(tasks);
    std::sort(pids.begin(), pids.end());
    return pids;
}

int zombieChildren() {
    const long self = static_cast<long>(getpid());
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return -1;
    int zombies = 0;
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        char state = 0;
        long parent = 0;
        if (statOf(pid, &state, &parent) && parent == self && state == 'Z') ++zombies;
    }
    closedir(dir);
    return zombies;
}

int runningChildren() {
    const std::vector<long> pids = childProcesses();
    return static_cast<int>(std::count_if(pids.begin(), pids.end(), processRuns));
}

// A zombie whose other threads still run shows as its first thread does:
// /proc/<pid>/task lists every thread that has not ended.
bool anyThreadRuns(long pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return false;
    bool runs = false;
    for (dirent *e = nullptr; !runs && (e = readdir(dir)) != nullptr;) {
        char state = 0;
        if (e->d_name[0] == '.') continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/stat");
        std::string all;
        std::getline(in, all);
        const size_t close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size()) state = all[close + 2];
        runs = state != 0 && state != 'Z' && state != 'X';
    }
    closedir(dir);
    return runs;
}

bool processRuns(long pid) {
    char state = 0;
    long parent = 0;
    if (!statOf(pid, &state, &parent) || state == 'X') return false;
    return state != 'Z' || anyThreadRuns(pid);
}

std::string describeProcesses(const std::vector<long> &pids) {
    std::string s;
    for (long pid : pids) {
        std::string line;
        if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r")) {
            for (int c; (c = std::fgetc(f)) != EOF;) line += c == 0 ? ' ' : static_cast<char>(c);
            std::fclose(f);
        }
        s += (s.empty() ? "" : "; ") + std::to_string(pid) + ": " + (line.empty() ? "(ended, not reaped)" : line);
    }
    return s.empty() ? "(none)" : s;
}

std::vector<long> descendantProcesses() {
    std::vector<long> all = childProcesses();
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string tasks = "/proc/" + std::to_string(all[i]) + "/task";
        DIR *dir = opendir(tasks.c_str());
        if (dir == nullptr) continue;
        while (dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + e->d_name + "/children");
            for (long pid = 0; in >> pid;) all.push_back(pid);
        }
        closedir(dir);
    }
    std::sort(all.begin(), all.end());
    return all;
}

void killProcess(long pid) { kill(static_cast<pid_t>(pid), SIGKILL); }

std::string describeThreads() {
    std::string all;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return "(threads cannot be listed)\n";
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name, wchan, call;
        std::getline(std::ifstream(task + "/comm"), name);
        std::getline(std::ifstream(task + "/wchan"), wchan);
        std::getline(std::ifstream(task + "/syscall"), call);
        char state = '?';
        long parent = 0;
        statOf(std::atol(e->d_name), &state, &parent);
        const bool caller = std::atol(e->d_name) == static_cast<long>(::syscall(SYS_gettid));
        all += std::string("  thread ") + e->d_name + " " + name + (caller ? " (the caller)" : "") + ": state " +
               state + ", waits in " + (wchan.empty() || wchan == "0" ? "-" : wchan) + ", system call " +
               call.substr(0, call.find(' ')) + "\n";
    }
    closedir(dir);
    return all;
}

}  // namespace kivtest
