// The child program of the test suite. It runs its arguments as a list of
// commands, in order, with raw (binary) standard streams:
//   args A B ...      print every following argument as one hex line each, then stop
//   fds               print the open descriptors (Linux) as "fds 0 1 2"
//   stdin             print what standard input is (Linux: its /proc link, or "closed")
//   stream N          print what standard stream N (0..2) is: its /proc link or
//                     "closed" (Linux); disk, char, pipe or none (Windows)
//   handles H ...     print 1 or 0 for each handle value (hex): valid here (Windows)
//   pid               print the process id
//   write HEX         write those bytes to stdout at once
//   echo              copy stdin to stdout until the end of input
//   hex               read stdin to the end, print it as one hex line
//   count             read stdin to the end, print the byte count
//   drain             read stdin to the end
//   produce N KIND    write N bytes: KIND lf|crlf (80-byte lines), lf2|crlf2 (2-byte
//                     lines: "x\n", "\r\n") or none, 64 KiB per write
//   produce-err N KIND  the same on stderr
//   close-out         close stdout
//   close-in          close stdin
//   pause MS          sleep
//   take N            read at most N bytes of stdin (fewer at its end), keep nothing
//   linger MS         start a background copy of this program that holds stdin
//                     and stdout for MS milliseconds, and go on without waiting
//   linger-pid MS     the same, and print the background copy's process id
//   linger-thread-pid MS  the same, but the copy's first thread ends at once
//                     and another holds on for MS milliseconds
//   thread-pause MS   end the first thread, four others run on busy for MS
//   exit CODE         end with that exit code
//   raise SIGNAL      end by that signal, at its default action (Linux)
//   program           print argv[0] as one hex line
//   err HEX           write those bytes to stderr at once
//   interleave N      write N numbered CR LF lines to stdout ("o00000000")
//                     and N to stderr ("e00000000"), 512 lines to each in turn
//   cwd               print the current directory as one hex line
//   environ           print every environment entry as one hex line each
//   touch PATH        append one byte to the file PATH (made if missing)
//   on-interrupt CODE end with CODE when asked to end (SIGTERM on Linux,
//                     Ctrl-Break on Windows), then print "ready"
//   ignore-interrupt  ignore that request, then print "ready"
//   wargs A B ...     as args, but as the system holds them: on Windows from the
//                     wide command line, each line the hex of its UTF-8
//   wvar NAME         print the variable's value as one hex line of UTF-8 (on
//                     Windows read wide), or "unset"
//   wcwd              print the current directory as one hex line of UTF-8 (on
//                     Windows read wide)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#define READ _read
#define WRITE _write
#define CLOSE _close
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
extern char **environ;
#define READ read
#define WRITE write
#define CLOSE close
#endif

// By path, for the fuzz build's copy of this program too, which has no
// include directories of its own.
#include "../support/descriptors.h"
#include "../support/hex.h"

namespace {

// What a request to end does: -1 ignores it, else the exit code.
int interruptAnswer = -1;

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_BREAK_EVENT) return FALSE;
    if (interruptAnswer >= 0) ExitProcess(static_cast<UINT>(interruptAnswer));
    return TRUE;
}

void answerInterrupts(int code) {
    interruptAnswer = code;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
#else
void onTerm(int) { _exit(interruptAnswer); }

void answerInterrupts(int code) {
    interruptAnswer = code;
    signal(SIGTERM, code >= 0 ? onTerm : SIG_IGN);
}
#endif

#ifdef _WIN32
std::string utf8(const wchar_t *wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], size, nullptr, nullptr);
    text.resize(static_cast<size_t>(size - 1));
    return text;
}

// The arguments as the kernel holds them, split as the runtime splits its
// narrow ones, so that entry i is argv[i]. The shell's library is loaded
// here only: linked, it would open handles of its own in every run of this
// child, at numbers that the tests of inherited handles look for.
std::vector<std::string> systemArguments(int, char **) {
    using Split = wchar_t **(WINAPI *)(const wchar_t *, int *);
    std::vector<std::string> arguments;
    const HMODULE shell = LoadLibraryW(L"shell32.dll");
    const Split split =
        shell == nullptr ? nullptr
                         : reinterpret_cast<Split>(reinterpret_cast<void (*)()>(GetProcAddress(shell, "CommandLineToArgvW")));
    int count = 0;
    wchar_t **wide = split == nullptr ? nullptr : split(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) arguments.push_back(utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

// From the kernel's block, not the runtime's copy: a runtime may make its
// wide copy from its narrow one, through the ANSI code page.
std::string systemVariable(const char *name) {
    std::wstring wideName;
    for (const char *c = name; *c != '\0'; ++c) wideName += static_cast<wchar_t>(*c);  // names are ASCII here
    std::vector<wchar_t> value(32768);
    SetLastError(0);  // an empty value also gives 0
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    return length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::string("unset") : kivtest::hex(utf8(value.data()));
}

std::string systemDirectory() {
    wchar_t directory[4096] = {0};
    if (GetCurrentDirectoryW(4096, directory) == 0) return std::string();
    return utf8(directory);
}
#else
std::vector<std::string> systemArguments(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

std::string systemVariable(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string("unset") : kivtest::hex(value);
}

std::string systemDirectory() {
    char directory[4096] = {0};
    return getcwd(directory, sizeof directory) == nullptr ? std::string() : std::string(directory);
}
#endif

void out(const std::string &s, int fd = 1) {
    const char *p = s.data();
    size_t left = s.size();
    while (left > 0) {
        const int n = static_cast<int>(WRITE(fd, p, static_cast<unsigned>(left > 65536 ? 65536 : left)));
        if (n <= 0) std::exit(3);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Reads stdin to the end, keeping nothing; returns the byte count.
long long discardAll() {
    std::vector<char> buf(65536);
    long long total = 0;
    for (int n; (n = static_cast<int>(READ(0, buf.data(), static_cast<unsigned>(buf.size())))) > 0;) total += n;
    return total;
}

std::string readAll() {
    std::string all;
    std::vector<char> buf(65536);
    for (;;) {
        const int n = static_cast<int>(READ(0, buf.data(), static_cast<unsigned>(buf.size())));
        if (n <= 0) return all;
        all.append(buf.data(), static_cast<size_t>(n));
    }
}

std::string standardStream(int n) {
#ifdef _WIN32
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const HANDLE h = GetStdHandle(which[n < 0 || n > 2 ? 0 : n]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
        return "disk";
    case FILE_TYPE_CHAR:
        return "char";
    case FILE_TYPE_PIPE:
        return "pipe";
    default:
        return "unknown";
    }
#else
    char link[256];
    const std::string path = "/proc/self/fd/" + std::to_string(n);
    const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
    return length < 0 ? std::string("closed") : std::string(link, static_cast<size_t>(length));
#endif
}

std::string standardInput() {
#ifdef _WIN32
    return "?";
#else
    return standardStream(0);
#endif
}

void take(long long wanted) {
    char buf[4096];
    while (wanted > 0) {
        const int n = static_cast<int>(READ(0, buf, static_cast<unsigned>(wanted < 4096 ? wanted : 4096)));
        if (n <= 0) return;
        wanted -= n;
    }
}

// A background process that inherits our standard streams and keeps them
// open after we end, as a shell script's "cmd &" does.
// Returns its process id, or 0 when it could not start.
long startLingerer(const char *self, const char *command, const char *ms) {
#ifdef _WIN32
    (void)self;
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string line = std::string("\"") + path + "\" " + command + " " + ms;
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &created)) {
        CloseHandle(created.hThread);
        CloseHandle(created.hProcess);
        return static_cast<long>(created.dwProcessId);
    }
    return 0;
#else
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self, self, command, ms, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid > 0 ? static_cast<long>(pid) : 0;
#endif
}

void produce(long long total, const char *kind, int fd = 1) {
    std::string chunk;
    const std::string k = kind;
    const std::string ending = k.rfind("crlf", 0) == 0 ? "\r\n" : k.rfind("lf", 0) == 0 ? "\n" : "";
    const size_t line = k.back() == '2' ? 2 : 80;
    while (chunk.size() < 65536) {
        if (ending.empty()) {
            chunk += 'x';
            continue;
        }
        chunk += std::string(line - ending.size(), 'x');
        chunk += ending;
    }
    chunk.resize(65536);
    while (total > 0) {
        const long long n = total < 65536 ? total : 65536;
        out(chunk.substr(0, static_cast<size_t>(n)), fd);
        total -= n;
    }
}

// The same numbered lines as the test suite expects of "interleave".
std::string numberedLines(char letter, long long first, long long count) {
    std::string text;
    char line[32];
    for (long long k = first; k < first + count; ++k) {
        std::snprintf(line, sizeof line, "%c%08lld\r\n", letter, k);
        text += line;
    }
    return text;
}

void interleave(long long lines) {
    constexpr long long kTurn = 512;
    for (long long k = 0; k < lines; k += kTurn) {
        const long long n = std::min(kTurn, lines - k);
        out(numberedLines('o', k, n), 1);
        out(numberedLines('e', k, n), 2);
    }
}

}  // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "";
        if (cmd == "args") {
            for (++i; i < argc; ++i) out(kivtest::hex(argv[i]) + "\n");
        } else if (cmd == "fds") {
            out("fds" + kivtest::spaced(kivtest::openDescriptors()) + "\n");
        } else if (cmd == "blocking") {
            // Per standard stream: b blocking, n non-blocking, - closed.
            std::string line;
#ifdef _WIN32
            line = "???";
#else
            for (int fd = 0; fd < 3; ++fd) {
                const int flags = fcntl(fd, F_GETFL);
                line += flags < 0 ? '-' : (flags & O_NONBLOCK) != 0 ? 'n' : 'b';
            }
#endif
            out(line + "\n");
        } else if (cmd == "stdin") {
            out(standardInput() + "\n");
        } else if (cmd == "stream") {
            out(standardStream(std::atoi(arg)) + "\n");
            ++i;
        } else if (cmd == "handles") {
#ifdef _WIN32
            std::string line;
            for (++i; i < argc; ++i) {
                DWORD flags = 0;
                HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[i], nullptr, 16)));
                line += GetHandleInformation(h, &flags) ? "1" : "0";
            }
            out(line + "\n");
#endif
        } else if (cmd == "pid") {
#ifdef _WIN32
            out(std::to_string(GetCurrentProcessId()) + "\n");
#else
            out(std::to_string(getpid()) + "\n");
#endif
        } else if (cmd == "write") {
            out(kivtest::unhex(arg));
            ++i;
        } else if (cmd == "echo") {
            std::vector<char> buf(65536);
            for (;;) {
                const int n = static_cast<int>(READ(0, buf.data(), static_cast<unsigned>(buf.size())));
                if (n <= 0) break;
                out(std::string(buf.data(), static_cast<size_t>(n)));
            }
        } else if (cmd == "hex") {
            out(kivtest::hex(readAll()) + "\n");
        } else if (cmd == "count") {
            out(std::to_string(discardAll()) + "\n");
        } else if (cmd == "drain") {
            discardAll();
        } else if (cmd == "produce") {
            produce(std::atoll(arg), i + 2 < argc ? argv[i + 2] : "none");
            i += 2;
        } else if (cmd == "produce-err") {
            produce(std::atoll(arg), i + 2 < argc ? argv[i + 2] : "none", 2);
            i += 2;
        } else if (cmd == "close-out") {
            CLOSE(1);
        } else if (cmd == "close-in") {
            CLOSE(0);
        } else if (cmd == "pause") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg)));
            ++i;
        } else if (cmd == "take") {
            take(std::atoll(arg));
            ++i;
        } else if (cmd == "linger") {
            startLingerer(argv[0], "pause", arg);
            ++i;
        } else if (cmd == "linger-pid") {
            out(std::to_string(startLingerer(argv[0], "pause", arg)) + "\n");
            ++i;
        } else if (cmd == "linger-thread-pid") {
            out(std::to_string(startLingerer(argv[0], "thread-pause", arg)) + "\n");
            ++i;
        } else if (cmd == "thread-pause") {
            // Busy, as worker threads are, and more than the cores: a
            // sleeping thread ends with its process at once, one waiting for
            // a core only when it gets one.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(arg));
            for (int t = 0; t < 4; ++t)
                std::thread([until] {
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    std::exit(0);
                }).detach();
#ifdef _WIN32
            ExitThread(0);
#else
            pthread_exit(nullptr);
#endif
        } else if (cmd == "exit") {
            return std::atoi(arg);
        } else if (cmd == "raise") {
#ifndef _WIN32
            signal(std::atoi(arg), SIG_DFL);
            raise(std::atoi(arg));
#endif
            return 4;  // not ended by it
        } else if (cmd == "program") {
            out(kivtest::hex(argv[0]) + "\n");
        } else if (cmd == "err") {
            out(kivtest::unhex(arg), 2);
            ++i;
        } else if (cmd == "interleave") {
            interleave(std::atoll(arg));
            ++i;
        } else if (cmd == "cwd") {
            char directory[4096] = {0};
#ifdef _WIN32
            if (_getcwd(directory, sizeof directory) == nullptr) return 4;
#else
            if (getcwd(directory, sizeof directory) == nullptr) return 4;
#endif
            out(kivtest::hex(directory) + "\n");
        } else if (cmd == "touch") {
            std::FILE *f = std::fopen(arg, "ab");
            if (f == nullptr || std::fputc('t', f) == EOF || std::fclose(f) != 0) return 4;
            ++i;
        } else if (cmd == "on-interrupt") {
            answerInterrupts(std::atoi(arg));
            out("ready\n");
            ++i;
        } else if (cmd == "ignore-interrupt") {
            answerInterrupts(-1);
            out("ready\n");
        } else if (cmd == "wargs") {
            const std::vector<std::string> arguments = systemArguments(argc, argv);
            for (++i; i < argc; ++i) out(kivtest::hex(i < static_cast<int>(arguments.size()) ? arguments[i] : "?") + "\n");
        } else if (cmd == "wvar") {
            out(systemVariable(arg) + "\n");
            ++i;
        } else if (cmd == "wcwd") {
            out(kivtest::hex(systemDirectory()) + "\n");
        } else if (cmd == "environ") {
            for (char **e = environ; e != nullptr && *e != nullptr; ++e) out(kivtest::hex(*e) + "\n");
        } else {
            std::fprintf(stderr, "test child: unknown command %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
