// What the tests share: the child program, running it through the library,
// raw access to its pipes, and the checks of what a host holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "descriptors.h"
#include "hex.h"
#include "host_state.h"
#include "kiv_process.h"

namespace kivtest {

// The test child program built beside the suite.
const char *childPath();

// A record for the test child with these arguments (the child's commands).
kiv_process *childRecord(const std::vector<std::string> &args);

// Receives until the end of the data (or an error); the bytes delivered.
std::string receiveAll(kiv_process *p, int chunk = 65536);

// Receives up to and including the next LF (or to the end of the data).
std::string receiveLine(kiv_process *p);

// Sends all of data; false when a send failed.
bool sendAll(kiv_process *p, const std::string &data);

// Every field of two records is the same.
bool sameFields(const kiv_process &a, const kiv_process &b);

// Lines of text without their LF.
std::vector<std::string> lines(const std::string &text);

// Raw access to a pipe handle of the os layer, bypassing text mode.
void rawWrite(void *pipeHandle, const std::string &bytes);
std::string rawRead(void *pipeHandle, size_t atMost);
// Bytes waiting in the pipe of this read handle.
size_t rawAvailable(void *pipeHandle);
// No process holds the write end of this read handle's pipe any more.
bool pipeWritersGone(void *pipeHandle);

// A copy of a read end of the os layer that the test owns (a duplicated
// handle on Windows, a duplicated descriptor on Linux), which outlives the
// library's own, to see whether any process still holds the pipe's write end.
class PipeReadCopy {
public:
    explicit PipeReadCopy(void *pipeHandle);
    ~PipeReadCopy();
    bool valid() const { return valid_; }
    bool writersGone() const;
    PipeReadCopy(const PipeReadCopy &) = delete;
    PipeReadCopy &operator=(const PipeReadCopy &) = delete;

private:
    std::intptr_t copy_ = -1;
    bool valid_ = false;
};

// While it lives, the host's own standard input (fd 0) is a pipe holding data.
class HostInputWithData {
public:
    explicit HostInputWithData(const std::string &data);
    ~HostInputWithData();
    size_t waiting() const;  // bytes still unread on fd 0
    HostInputWithData(const HostInputWithData &) = delete;
    HostInputWithData &operator=(const HostInputWithData &) = delete;

private:
    int saved_ = -1;
    void *writer_ = nullptr;
};

// kiv_process_start for a start that must succeed. Under Wine only, a start
// that the emulator's CreateProcess fails with an internal error of its own
// (about one in a few thousand when children come and go quickly) is tried
// again, at most twice; every such retry is counted in emulatorRetries().
int startChild(kiv_process *p, int flags);
int emulatorRetries();

// The host is as it was before (descriptors, standard streams, children),
// and no child of it runs or waits to be reaped; a test failure naming
// what differs otherwise.
void expectNothingLeft(const HostState &before);

// A child that a stop terminated but that took longer than the stop's grace
// to die (a loaded machine, a sanitizer's child) is reaped by the library's
// next call: this makes one (a start that fails).
void letTheLibraryReap();
// The host's state once the children that earlier stops terminated, and
// that took longer than the stop's grace to die, have been reaped: the
// "before" for expectNothingLeft right after such a stop.
HostState settledHostState();

void sleepMs(int ms);
// The Windows build runs under Wine (never true on Linux).
bool underWine();

// Waits up to timeoutMs for pred; true when it came true.
template <typename Pred> bool eventually(Pred pred, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred()) return true;
        sleepMs(5);
    }
    return pred();
}

// Sets (or, for null, removes) a variable of the host's own environment.
void setHostVariable(const char *name, const char *value);

}  // namespace kivtest
