// Fuzzes the operations as hosts use them (the first fifteen, the wait, the
// exit code, the child's directory and environment (whole or changed),
// standard error into From
// among the start flags, the Error direction with its operations, the reason
// of a failed start and the request to end): the
// input is a program of
// up to four records over the suite's test child and a sequence of calls on
// them, after which every record is released and the host must be as it
// was: no descriptor, no child process left, every result within what the
// header promises, and what an echoing child gave back exactly what text
// mode makes of what was sent. Among the calls:
//   - races: a transfer or lifetime call while a second thread closes a
//     direction or stops the record in any mode, and a third thread starts
//     records of its own on the numbers freed (no call may reach their pipes);
//   - starts that run out of memory (the library's allocation-failure seam)
//     or of descriptors, after which a failed start must have left nothing;
//   - sends bounded by what the child can have read plus the pipe's size;
//   - the Error direction: what a child writes on standard error comes back
//     exactly as text mode makes it, through receiveError or its stream, and
//     a close of Error or a stop wakes a worker waiting on it.
//
// Input layout (a byte past the end reads as 0):
//   count             1 + b % 4 records
//   per record:       kind, how (bit 0: createv), parameter, final release
//                     mode, then for kinds that write: length and bytes
//   then operations:  opcode, record (0xFF: a null record), arguments
// api_fuzzer_seeds.py writes the seed corpus in this layout.
// KIV_API_FUZZER_TRACE=1 prints each program as it ran; KIV_API_FUZZER_PROFILE=1
// prints at exit where the time went, by operation and by phase.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_fuzzer_host.h"
#include "api_fuzzer_model.h"
#include "api_fuzzer_report.h"
#include "base/memory.h"
#include "descriptors.h"
#include "hex.h"
#include "host_state.h"
#include "kiv_process.h"

using namespace apifuzz;

namespace {

constexpr int kMaxRecords = 4;
constexpr int kMaxOperations = 48;
// The raw bytes an echoing child may be given while the host reads nothing
// back: the child's output pipe holds them all, so neither side blocks.
constexpr size_t kEchoBudget = 32 * 1024;
constexpr const char *kMissingProgram = "/nonexistent/kiv-api-fuzzer-child";
constexpr const char *kMissingDirectory = "/nonexistent/kiv-api-fuzzer-directory";

// A close, or a stop that need not wait for a child, returns at once; the
// bound leaves room for a loaded machine, and a lingering grandchild lives
// longer than it.
constexpr int kPromptMs = 500;
// A close under a stream call waits for that thread to be scheduled and
// leave the call, which a loaded machine delays most; the grandchild that
// outlives the bounds still outlives this one.
constexpr int kStreamPromptMs = 800;
constexpr int kLongLingerMs = 1000;

// The child of the third thread of a race (see race) writes these bytes, and
// no other child of a program ever writes them: a transfer that shows one
// read another child's pipe.
constexpr const char *kMarker = "QXZ";
constexpr const char *kMarkerHex = "51585a";

void checkNoMarker(const char *data, size_t size, const char *what) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] == 'Q' || data[i] == 'X' || data[i] == 'Z')
            fail("%s read another child's output (a byte of the third thread's marker at %zu)", what, i);
}

// ---------------------------------------------------------------- input

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
};

// Bytes with many LFs, CRs and an occasional 0x1A, for the text rules.
std::string pattern(Input &in) {
    static const unsigned char alphabet[16] = {'a', 'b', kLF, kCR, kLF, 'c', kEnd, 'd',
                                               kLF, kCR, 0,   ' ', '\t', kLF, 0xFF, kCR};
    const int length = 1 + in.u8() % 16;
    std::string s;
    for (int i = 0; i < length; ++i) s += static_cast<char>(alphabet[in.u8() % 16]);
    return s;
}

std::string repeatTo(const std::string &unit, size_t size) {
    std::string s = unit;
    s.reserve(size + unit.size());
    while (s.size() < size) s.append(s, 0, std::min(s.size(), size - s.size()));
    s.resize(size);
    return s;
}

// Bit value 4 sends the child's standard error into From; most children
// here write none, but the start must switch it and put it back all the
// same. The opt-in flags (binary, exact arguments, own group, Error) come
// after the plain ones, so that the seeds' indices keep their meaning; -1
// and INT_MAX set them all, which asks for Error and for standard error
// into From at once: a start that must fail, as the last entry's does.
const int kFlags[] = {0, 1, 2, 3, 4, 5, 6, 7, -1, 0x100, INT_MAX, INT_MIN,
                      KIV_PROCESS_BINARY | 3, KIV_PROCESS_EXACT_ARGUMENTS | 3, KIV_PROCESS_OWN_GROUP | 3,
                      KIV_PROCESS_BINARY | KIV_PROCESS_OWN_GROUP | 1, KIV_PROCESS_BINARY | 2,
                      KIV_PROCESS_BINARY | KIV_PROCESS_EXACT_ARGUMENTS | KIV_PROCESS_OWN_GROUP | 3,
                      KIV_PROCESS_PIPE_ERROR | 3, KIV_PROCESS_PIPE_ERROR | KIV_PROCESS_BINARY | 2,
                      KIV_PROCESS_PIPE_ERROR | KIV_PROCESS_OWN_GROUP | 1, KIV_PROCESS_PIPE_ERROR,
                      KIV_PROCESS_PIPE_ERROR | KIV_PROCESS_ERROR_TO_FROM | 2};

// Standard error cannot both have a pipe of its own and go into From.
bool contradictory(int flags) {
    return (flags & KIV_PROCESS_PIPE_ERROR) != 0 && (flags & KIV_PROCESS_ERROR_TO_FROM) != 0;
}
const int kModes[] = {KIV_PROCESS_STOP_WAIT, KIV_PROCESS_STOP_TERMINATE, 2, -1, 7, 3, INT_MIN};
template <typename T, size_t N>
T pick(const T (&table)[N], uint8_t b) {
    return table[b % N];
}

// ---------------------------------------------------------------- the model

enum class Kind { Echo, WriteExit, Exit, Pause, CloseOut, Linger, Take, NeverRead, Missing, WriteBoth, Count };
const char *const kKindNames[] = {"echo", "write-exit", "exit", "pause", "close-out",
                                  "linger", "take", "never-read", "missing", "write-both"};

// Whether a direction exists. Unknown follows a stop on a record the model
// holds not alive: the directions may be kept or closed, so -1 is allowed
// and the streams are no longer touched.
enum class Dir { None, Open, Unknown };

struct Rec {
    kiv_process *p = nullptr;
    Kind kind = Kind::Echo;
    int finalMode = 0;
    std::vector<std::string> argv;
    size_t takes = 0;  // the bytes a take child waits for

    bool started = false;  // a start succeeded at least once
    bool alive = false;    // what the record's alive holds
    bool childGone = false;
    int flags = 0;
    Dir from = Dir::None, to = Dir::None, error = Dir::None;
    FILE *fromFile = nullptr, *toFile = nullptr, *errorFile = nullptr;
    int fromFd = 0, toFd = 0, errorFd = 0;
    intptr_t id = 0;

    // Standard error of a write-both child: the bytes it writes there, what
    // the host read of them (receiveError or the Error stream), and whether
    // that can still be checked byte for byte.
    std::string errorRaw, errorGot;
    bool errorUsedReceive = false, errorUsedStream = false, errorDisturbed = false;

    // Input bookkeeping of the children that read: raw is what reached the
    // child's input pipe (what an echo gives back), pending what the To
    // stream still buffers, got what the host read back.
    std::string raw, pending, got;
    bool usedReceive = false, usedStream = false, disturbed = false;
    bool toDirty = false;  // the To stream may buffer data, whatever the child
    int exitCode = 0;      // what the child passes to exit when left alone

    // The end of the last child as the library has seen it: known from the
    // moment isAlive, wait or stop in the WAIT or TERMINATE mode saw it, until
    // the next start; terminated once such a stop found it alive.
    bool codeKnown = false;
    bool terminated = false;
    bool interrupted = false;  // asked to end: SIGTERM may have ended it
    int seenCode = -1;  // what getExitCode gave, which must not change
    bool directoryMissing = false;  // every start fails until it is set again
    // A stop raced a lifetime call that may have seen the end first: whether
    // the code is known is no longer the model's to say.
    bool codeVague = false;
    // The raw bytes known to have gone into this run's To pipe, whatever
    // the child: no more can have gone in than it took plus what the pipe
    // holds.
    size_t rawIn = 0;

    void resetRun() {
        childGone = false;
        from = to = error = Dir::None;
        fromFile = toFile = errorFile = nullptr;
        fromFd = toFd = errorFd = 0;
        errorGot.clear();
        errorUsedReceive = errorUsedStream = errorDisturbed = false;
        id = 0;
        raw.clear();
        pending.clear();
        got.clear();
        usedReceive = usedStream = disturbed = toDirty = false;
        rawIn = 0;
    }
    // Every start that gets past the null and alive checks forgets the code.
    void startTried() {
        codeKnown = terminated = codeVague = interrupted = false;
        seenCode = -1;
    }
    void endSeen() {
        alive = false;
        childGone = true;
        codeKnown = true;
    }
    // A child that writes may die of a write to a From pipe the host closed:
    // SIGPIPE (128 + 13) or the test child's own code for a failed write.
    bool writes() const {
        return kind == Kind::Echo || kind == Kind::WriteExit || kind == Kind::Linger || kind == Kind::NeverRead ||
               kind == Kind::WriteBoth;
    }
    bool codeAllowed(int code) const {
        return code == exitCode || (terminated && code == 256) || (interrupted && code == 128 + 15) ||
               (writes() && (code == 128 + 13 || code == 3));
    }
    const char *name() const { return kKindNames[static_cast<int>(kind)]; }
    // The most this run's child can have read of its input: an echo reads
    // without bound, a take its bytes, the others nothing.
    size_t canTake() const { return kind == Kind::Echo ? SIZE_MAX : kind == Kind::Take ? takes : 0; }
    bool echo() const { return kind == Kind::Echo; }
    bool reads() const { return kind == Kind::Echo || kind == Kind::Take; }
    // Only a child that reads can run without end: an echo until the end of
    // its input and, when it may have been given more than its output pipe
    // holds, until the host reads; a take until it has its bytes.
    bool endless() const {
        if (!reads() || !started || childGone) return false;
        if (echo() && to == Dir::None) return from != Dir::None && disturbed;
        if (to == Dir::None) return false;
        return echo() || to == Dir::Unknown || disturbed || raw.size() < takes;
    }
    bool exact() const { return echo() && !disturbed && !(usedReceive && usedStream); }
    bool errorExact() const {
        return kind == Kind::WriteBoth && !errorDisturbed && !(errorUsedReceive && errorUsedStream);
    }
    // A child that reads everything and writes it all back, still going.
    bool healthyEcho() const {
        return exact() && alive && !childGone && to == Dir::Open &&
               (from == Dir::Open || (flags & KIV_PROCESS_PIPE_FROM) == 0);
    }
    // Binary starts pass bytes unchanged: the text rules drop out.
    bool binary() const { return (flags & KIV_PROCESS_BINARY) != 0; }
    std::string encode(const std::string &bytes) const { return binary() ? bytes : encodeText(bytes); }
    std::string decode(const std::string &bytes, bool complete) const {
        return binary() ? bytes : decodeText(bytes, complete);
    }
    size_t encodedSize(const std::string &bytes) const {
        return binary() ? bytes.size() : apifuzz::encodedSize(bytes);
    }
    bool endsData() const { return !binary() && apifuzz::endsData(raw); }
    size_t budgetLeft() const {
        const size_t used = raw.size() + encodedSize(pending);
        return used >= kEchoBudget ? 0 : kEchoBudget - used;
    }
};

struct Program {
    Rec recs[kMaxRecords];
    int count = 0;
};

const char *childPath = KIV_FUZZ_CHILD;

void makeRecord(Rec &r, Input &in) {
    r.kind = static_cast<Kind>(in.u8() % static_cast<int>(Kind::Count));
    const bool viaVector = (in.u8() & 1) != 0;
    const int parameter = in.u8();
    r.finalMode = pick(kModes, in.u8());
    // Now and then a grandchild that outlives every prompt bound.
    const std::string ms = std::to_string(r.kind == Kind::Linger && parameter >= 240 ? kLongLingerMs : parameter % 25);
    std::string bytes;
    if (r.kind == Kind::WriteExit || r.kind == Kind::Linger || r.kind == Kind::NeverRead || r.kind == Kind::WriteBoth)
        bytes = pattern(in);
    r.argv.clear();
    r.argv.push_back(r.kind == Kind::Missing ? kMissingProgram : childPath);
    switch (r.kind) {
    case Kind::Echo: r.argv.push_back("echo"); break;
    case Kind::WriteExit:
        r.argv.insert(r.argv.end(), {"write", kivtest::hex(bytes), "exit", std::to_string(parameter)});
        r.exitCode = parameter;
        break;
    case Kind::Exit:
        r.argv.insert(r.argv.end(), {"exit", std::to_string(parameter)});
        r.exitCode = parameter;
        break;
    case Kind::Pause: r.argv.insert(r.argv.end(), {"pause", ms}); break;
    case Kind::CloseOut: r.argv.insert(r.argv.end(), {"close-out", "pause", ms}); break;
    case Kind::Linger: r.argv.insert(r.argv.end(), {"write", kivtest::hex(bytes), "linger", ms}); break;
    case Kind::Take:
        r.takes = static_cast<size_t>(parameter) * 7;
        r.argv.insert(r.argv.end(), {"take", std::to_string(r.takes)});
        break;
    case Kind::NeverRead: r.argv.insert(r.argv.end(), {"write", kivtest::hex(bytes), "pause", ms}); break;
    case Kind::Missing: r.argv.push_back("echo"); break;
    case Kind::WriteBoth:
        r.argv.insert(r.argv.end(), {"err", kivtest::hex(bytes), "write", kivtest::hex(bytes), "pause", ms});
        r.errorRaw = bytes;
        break;
    case Kind::Count: break;
    }
    const std::vector<std::string> &a = r.argv;
    if (viaVector) {
        std::vector<const char *> v;
        for (const std::string &s : a) v.push_back(s.c_str());
        v.push_back(nullptr);
        r.p = kiv_process_createv(v.data());
    } else {
        // The variadic form, for each length the menu makes.
        switch (a.size()) {
        case 2: r.p = kiv_process_create(a[0].c_str(), a[1].c_str(), nullptr); break;
        case 3: r.p = kiv_process_create(a[0].c_str(), a[1].c_str(), a[2].c_str(), nullptr); break;
        case 4: r.p = kiv_process_create(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), nullptr); break;
        case 7:
            r.p = kiv_process_create(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(),
                                     a[5].c_str(), a[6].c_str(), nullptr);
            break;
        default:
            r.p = kiv_process_create(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(),
                                     nullptr);
            break;
        }
    }
    if (r.p == nullptr) fail("create%s of a %s child returned null", viaVector ? "v" : "", r.name());
    note("record %s via %s (final mode %d)", r.name(), viaVector ? "createv" : "create", r.finalMode);
}

// ---------------------------------------------------------------- checks

void expectDescriptor(const char *what, int fd, const Rec &r, Dir dir, int *kept) {
    if (!r.alive || dir == Dir::None) {
        if (fd != 0) fail("%s gave %d on a record without that direction (alive %d)", what, fd, r.alive);
        return;
    }
    if (dir == Dir::Unknown) return;
    if (fd <= 2) fail("%s gave %d for an open direction", what, fd);
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) fail("%s gave %d, not an open close-on-exec descriptor", what, fd);
    if (*kept != 0 && *kept != fd) fail("%s changed from %d to %d", what, *kept, fd);
    *kept = fd;
}

// After a stop: what the model knows depends on whether the record was alive.
// Children the program let go of while they may still run (detached, or
// terminated and not yet reaped): each may cost the host one descriptor.
int letGo = 0;

// Raw bytes that went into the To pipe: the pipe holds no more than its
// size (read from the pipe: the library grows it), so a count beyond what
// the child can have read plus that size was never written.
void wentIn(Rec &r, size_t rawBytes, const char *what) {
    r.rawIn += rawBytes;
    if (r.to != Dir::Open || r.toFd <= 0 || r.canTake() == SIZE_MAX) return;
    const int capacity = fcntl(r.toFd, F_GETPIPE_SZ);
    if (capacity <= 0) return;
    if (r.rawIn > r.canTake() + static_cast<size_t>(capacity))
        fail("%s: %zu raw bytes reported written to a pipe of %d bytes whose %s child reads at most %zu", what,
             r.rawIn, capacity, r.name(), r.canTake());
}

void flushed(Rec &r) {
    if (r.toFile != nullptr && r.to == Dir::Open && !r.pending.empty()) wentIn(r, r.encodedSize(r.pending), "fflush");
    if (r.reads() && r.to == Dir::Open && r.toFile != nullptr) r.raw += r.encode(r.pending);
    r.pending.clear();
    if (r.toFile != nullptr) r.toDirty = false;
}

void stopped(Rec &r, int mode) {
    if (r.alive) {
        if (mode == KIV_PROCESS_STOP_WAIT || mode == KIV_PROCESS_STOP_TERMINATE) r.codeKnown = true;
        if (mode == KIV_PROCESS_STOP_TERMINATE) r.terminated = true;
        if (mode != KIV_PROCESS_STOP_WAIT) ++letGo;
        if (r.to == Dir::Open && r.reads()) r.raw += r.encode(r.pending);
        r.pending.clear();
        r.toDirty = false;
        r.from = r.to = r.error = Dir::None;
        r.alive = false;
        r.childGone = true;  // ended, or detached with its pipes closed
        if (mode != KIV_PROCESS_STOP_WAIT) r.disturbed = true;
    } else {
        if (r.from != Dir::None) r.from = Dir::Unknown;
        if (r.to != Dir::None) r.to = Dir::Unknown;
        if (r.error != Dir::None) r.error = Dir::Unknown;
        r.disturbed = true;
    }
    r.fromFile = r.toFile = r.errorFile = nullptr;
}

void closedTo(Rec &r) {
    if (r.to == Dir::Open && r.reads()) r.raw += r.encode(r.pending);
    r.pending.clear();
    r.toDirty = false;
    r.to = Dir::None;
    r.toFile = nullptr;
}

void closedFrom(Rec &r) {
    r.from = Dir::None;
    r.fromFile = nullptr;
    if (r.echo()) r.disturbed = true;  // the child dies on its next write
}

void closedError(Rec &r) {
    r.error = Dir::None;
    r.errorFile = nullptr;
}

// Whether a receive on an endless echo returns without help: it has bytes
// to deliver, or its data has ended. A read whose raw bytes end with a CR
// waits for the next byte even when it has others to deliver, and where the
// library's reads end in the raw bytes depends on timing: a CR last in what
// the echo was sent may be waited on without end.
bool receiveReturns(const Rec &r) {
    if (!r.endless()) return true;
    if (r.from != Dir::Open || !r.exact() || r.usedStream) return false;
    if (r.endsData()) return true;
    return !r.raw.empty() && (r.binary() || r.raw.back() != kCR) && r.got.size() < r.decode(r.raw, false).size();
}

// ---------------------------------------------------------------- operations

// The contract race (opcode 27) draws from the first nine transfers and six
// actions, as the seeds were written; the Error race from all of them.
enum class Transfer {
    Receive, Send, StreamRead, StreamWrite, Getters, IsAlive, GetId, Wait, GetExitCode, ReceiveError,
    ErrorStreamRead, Count
};
enum class Action { CloseFrom, CloseTo, Terminate, Detach, StopWait, StopOther, CloseError, Count };
constexpr int kContractTransfers = 9;
constexpr int kContractActions = 6;
const char *const kTransferNames[] = {"receive", "send",  "fread", "fwrite",      "the getters",  "isAlive",
                                      "getId",   "wait",  "getExitCode", "receiveError", "fread(Error)"};
const char *const kActionNames[] = {"closeFrom", "closeTo", "stop(TERMINATE)", "stop(2)",
                                    "stop(WAIT)", "stop(-1)", "closeError"};
const int kActionModes[] = {0, 0, KIV_PROCESS_STOP_TERMINATE, 2, KIV_PROCESS_STOP_WAIT, -1, 0};

bool isStop(Action action) {
    return action != Action::CloseFrom && action != Action::CloseTo && action != Action::CloseError;
}
bool readsError(Transfer transfer) { return transfer == Transfer::ReceiveError || transfer == Transfer::ErrorStreamRead; }
// The transfers that wait on a pipe for as long as the child runs, and the
// close that wakes each.
bool waitsOnAPipe(Transfer transfer) {
    return transfer == Transfer::Receive || transfer == Transfer::Send || transfer == Transfer::StreamRead ||
           transfer == Transfer::StreamWrite || readsError(transfer);
}
Action wakingClose(Transfer transfer) {
    if (readsError(transfer)) return Action::CloseError;
    return transfer == Transfer::Receive || transfer == Transfer::StreamRead ? Action::CloseFrom : Action::CloseTo;
}
// The close of the transfer's own direction, which fails every later call on it.
bool closesOwnDirection(Transfer transfer, Action action) {
    return (transfer == Transfer::Receive && action == Action::CloseFrom) ||
           (transfer == Transfer::Send && action == Action::CloseTo) ||
           (transfer == Transfer::ReceiveError && action == Action::CloseError);
}

FILE *opGetFile(Rec &r, kiv_process *p, bool from);

// The third thread of a race: records of its own, started as soon as the
// second thread's close or stop has begun, so that the numbers it frees go
// at once to other pipes. Its child writes the marker, then counts what it
// reads to the end: a worker's transfer that lands on these pipes shows in
// the worker (the marker) or here (a count that is not what was sent).
void markerCycle() {
    const char *argv[] = {childPath, "write", kMarkerHex, "count", nullptr};
    kiv_process *q = kiv_process_createv(argv);
    if (q == nullptr) fail("the third thread's createv gave null");
    if (kiv_process_start(q, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM) != 1) fail("the third thread's start failed");
    static const char own[] = "0123456789";
    const int sent = kiv_process_send(q, own, 10);
    kiv_process_closeTo(q);
    std::string got;
    char buffer[256];
    for (int n; (n = kiv_process_receive(q, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    kiv_process_release(q, KIV_PROCESS_STOP_WAIT);
    const std::string expected = std::string(kMarker) + "10\n";
    if (sent != 10 || got != expected)
        fail("the third thread's child gave back \"%s\" for a send of 10 that gave %d: another thread's transfer "
             "reached its pipes",
             got.c_str(), sent);
}

void thirdThread(const std::atomic<bool> *actionBegun, const std::atomic<bool> *workerDone, std::atomic<bool> *done) {
    while (!actionBegun->load() && !workerDone->load()) std::this_thread::yield();
    for (int cycle = 0; cycle < 4 && (cycle == 0 || !workerDone->load()); ++cycle) markerCycle();
    done->store(true);
}

struct RaceResult {
    long long result = 0;
    long long limit = 0;
    int code = -12345;
    long long tookMs = 0;
};

// Sizes of the transfers raced: big enough to block on a child that is
// not read, or that reads nothing.
constexpr int kRaceReceive = 65536;

// One transfer or lifetime call on this thread while a second thread closes
// a direction or stops the record, and (third) a third thread starts records
// of its own: every result must be one the header allows, the close or stop
// must proceed, and no transfer may touch another record's pipe. legacy
// keeps the layout's first race, which closed only To under a stream read.
void race(Rec &r, Transfer transfer, Action action, int delayMs, const std::string &data, bool third = false,
          int waitMs = 20, bool legacy = true) {
    kiv_process *p = r.p;
    if (known("cross-thread-close")) {
        if (r.kind == Kind::Linger) return;
        if ((transfer == Transfer::Receive && action == Action::CloseFrom) ||
            (transfer == Transfer::Send && (action == Action::CloseTo || action == Action::Detach)))
            action = Action::Terminate;
    }
    if (transfer == Transfer::StreamRead && (r.fromFile == nullptr || r.from != Dir::Open)) transfer = Transfer::Receive;
    if (transfer == Transfer::ErrorStreamRead && (r.errorFile == nullptr || r.error != Dir::Open))
        transfer = Transfer::ReceiveError;
    // A close of another direction than the one waited on may leave a
    // child that runs on running (an echo blocked on a full From pipe that
    // nobody reads does not see the end of its input): where Error is in
    // the race, only a stop or the waited direction's close ends such a wait.
    if (r.endless() && waitsOnAPipe(transfer) && (action == Action::CloseError || readsError(transfer)) &&
        !isStop(action) && action != wakingClose(transfer))
        action = Action::Terminate;
    if (transfer == Transfer::StreamWrite && r.toFile == nullptr && r.to == Dir::Open && r.alive) opGetFile(r, p, false);
    if (transfer == Transfer::StreamWrite && (r.toFile == nullptr || r.to != Dir::Open)) transfer = Transfer::Send;
    if (legacy && transfer == Transfer::StreamRead) action = Action::CloseTo;
    // A close of To waits for a thread inside the To stream (only a send is
    // woken there): the stream write must end by itself, so an echo, which
    // runs on while its output is not read, is given no more than it holds,
    // unless the action is one that ends it.
    std::string written = data;
    if (transfer == Transfer::StreamWrite && r.echo() && action != Action::CloseFrom &&
        action != Action::Terminate) {
        if (r.disturbed || r.budgetLeft() == 0) action = Action::Terminate;
        else if (r.encodedSize(written) > r.budgetLeft()) written.resize(r.budgetLeft() / 2);
    }
    // A wait without a bound only where the child ends by itself or the
    // action ends it.
    if (transfer == Transfer::Wait && waitMs < 0 && r.endless() &&
        (action == Action::CloseFrom || action == Action::CloseError))
        waitMs = 20;
    const bool stream = transfer == Transfer::StreamRead || transfer == Transfer::StreamWrite ||
                        transfer == Transfer::ErrorStreamRead;
    note("  race: %s while another thread %s after %d ms%s", kTransferNames[static_cast<int>(transfer)],
         kActionNames[static_cast<int>(action)], delayMs, third ? ", a third thread starting records" : "");
    FILE *fromStream = r.fromFile;
    FILE *toStream = r.toFile;
    FILE *errorStream = r.errorFile;
    // The close of a To stream that buffers data waits for room in the pipe,
    // which a transfer filling it never leaves: the data goes out first.
    if (r.toFile != nullptr && r.to == Dir::Open && r.toDirty) {
        int flushResult;
        {
            Timed timed;
            flushResult = std::fflush(r.toFile);
        }
        note("  fflush(To) first -> %d", flushResult);
        if (flushResult == 0)
            flushed(r);
        else
            r.disturbed = true;
    }
    const bool wasAlive = r.alive;
    const Dir fromBefore = r.from, toBefore = r.to, errorBefore = r.error;
    const intptr_t id = r.alive ? kiv_process_getId(p) : 0;
    const int workerTid = static_cast<int>(syscall(SYS_gettid));
    // A stream is freed by its close: its call must have begun before the
    // close does. The second thread closes once this thread is seen inside
    // a system call of that call, or has left it.
    std::atomic<bool> inside{false}, workerDone{false}, actionBegun{false}, actionDone{false}, thirdDone{false};
    std::atomic<long long> actionMs{0};
    std::thread other([&] {
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (stream)
            while (!workerDone.load() && !(inside.load() && inSystemCall(workerTid))) std::this_thread::yield();
        const long long begin = nowMs();
        actionBegun.store(true);
        switch (action) {
        case Action::CloseFrom: kiv_process_closeFrom(p); break;
        case Action::CloseTo: kiv_process_closeTo(p); break;
        case Action::CloseError: kiv_process_closeError(p); break;
        default: kiv_process_stop(p, kActionModes[static_cast<int>(action)]); break;
        }
        actionMs.store(nowMs() - begin);
        actionDone.store(true);
    });
    std::thread starter;
    if (third) starter = std::thread(thirdThread, &actionBegun, &workerDone, &thirdDone);
    RaceResult out;
    std::vector<char> buffer;
    std::string getters;
    {
        Timed timed;
        const long long begin = nowMs();
        switch (transfer) {
        case Transfer::Receive:
            buffer.resize(kRaceReceive);
            out.limit = kRaceReceive;
            out.result = kiv_process_receive(p, buffer.data(), kRaceReceive);
            break;
        case Transfer::Send:
            out.limit = static_cast<long long>(data.size());
            out.result = kiv_process_send(p, data.data(), static_cast<int>(data.size()));
            break;
        case Transfer::StreamRead:
            buffer.resize(kRaceReceive);
            out.limit = kRaceReceive;
            inside.store(true);
            out.result = static_cast<long long>(std::fread(buffer.data(), 1, buffer.size(), fromStream));
            break;
        case Transfer::StreamWrite:
            out.limit = static_cast<long long>(written.size());
            inside.store(true);
            out.result = static_cast<long long>(std::fwrite(written.data(), 1, written.size(), toStream));
            break;
        case Transfer::ReceiveError:
            buffer.resize(kRaceReceive);
            out.limit = kRaceReceive;
            out.result = kiv_process_receiveError(p, buffer.data(), kRaceReceive);
            break;
        case Transfer::ErrorStreamRead:
            buffer.resize(kRaceReceive);
            out.limit = kRaceReceive;
            inside.store(true);
            out.result = static_cast<long long>(std::fread(buffer.data(), 1, buffer.size(), errorStream));
            break;
        case Transfer::Getters: {
            const int fromFd = kiv_process_getFromFd(p), toFd = kiv_process_getToFd(p);
            FILE *from = kiv_process_getFromFile(p);
            FILE *to = kiv_process_getToFile(p);
            getters = std::to_string(fromFd) + " " + std::to_string(toFd) + (from ? " stream" : " null") +
                      (to ? " stream" : " null");
            const bool hadFrom = wasAlive && fromBefore != Dir::None, hadTo = wasAlive && toBefore != Dir::None;
            if ((fromFd != 0 && (!hadFrom || (r.fromFd != 0 && fromFd != r.fromFd))) ||
                (toFd != 0 && (!hadTo || (r.toFd != 0 && toFd != r.toFd))))
                fail("raced getters gave descriptors %d and %d where the record held %d and %d or none", fromFd,
                     toFd, hadFrom ? r.fromFd : 0, hadTo ? r.toFd : 0);
            if ((from != nullptr && (!hadFrom || (r.fromFile != nullptr && from != r.fromFile))) ||
                (to != nullptr && (!hadTo || (r.toFile != nullptr && to != r.toFile))))
                fail("raced stream getters gave a stream that is not the record's");
            const int errorFd = kiv_process_getErrorFd(p);
            FILE *error = kiv_process_getErrorFile(p);
            const bool hadError = wasAlive && errorBefore != Dir::None;
            if (errorFd != 0 && (!hadError || (r.errorFd != 0 && errorFd != r.errorFd)))
                fail("a raced getErrorFd gave %d where the record held %d or none", errorFd, hadError ? r.errorFd : 0);
            if (error != nullptr && (!hadError || (r.errorFile != nullptr && error != r.errorFile)))
                fail("a raced getErrorFile gave a stream that is not the record's");
            errorStream = error;
            // Whether the direction outlived the race is known only after it.
            out.result = 0;
            if (from != nullptr) fromStream = from;
            if (to != nullptr) toStream = to;
            if (from == nullptr) fromStream = nullptr;
            if (to == nullptr) toStream = nullptr;
            break;
        }
        case Transfer::IsAlive:
        case Transfer::GetId:
            // The natural worker loop: asked again and again until the other
            // thread's close or stop has returned. Each answer is one the
            // header allows, and once 0 it stays 0.
            for (int i = 0;; ++i) {
                const long long answer =
                    transfer == Transfer::IsAlive ? kiv_process_isAlive(p) : kiv_process_getId(p);
                if ((transfer == Transfer::IsAlive && answer != 0 && answer != 1) ||
                    (transfer == Transfer::GetId && answer != 0 && answer != id) || (i > 0 && out.result == 0 && answer != 0))
                    fail("a raced %s gave %lld after %lld", kTransferNames[static_cast<int>(transfer)], answer,
                         out.result);
                out.result = answer;
                if (actionDone.load() || i >= 20000) break;
                if (i % 16 == 15) std::this_thread::yield();
            }
            break;
        case Transfer::Wait: out.result = kiv_process_wait(p, waitMs); break;
        case Transfer::GetExitCode: out.result = kiv_process_getExitCode(p, &out.code); break;
        case Transfer::Count: break;
        }
        out.tookMs = nowMs() - begin;
        // Calls that begin once the close of their direction has returned
        // fail at once and touch no descriptor: tried again and again while
        // the third thread's pipes take the numbers freed.
        const bool closesOwn = wasAlive && (isStop(action) || closesOwnDirection(transfer, action));
        if (third && closesOwn &&
            (transfer == Transfer::Receive || transfer == Transfer::Send || transfer == Transfer::ReceiveError)) {
            while (!actionDone.load()) std::this_thread::yield();
            char byte = 0;
            int again = 0;
            while (!thirdDone.load() && again < 100000) {
                const int result = transfer == Transfer::Receive        ? kiv_process_receive(p, &byte, 1)
                                   : transfer == Transfer::ReceiveError ? kiv_process_receiveError(p, &byte, 1)
                                                                        : kiv_process_send(p, "q", 1);
                if (result != -1)
                    fail("a %s that began after its direction was closed gave %d", kTransferNames[static_cast<int>(transfer)], result);
                if (++again % 16 == 0) std::this_thread::yield();
            }
        }
        workerDone.store(true);
        other.join();
        if (starter.joinable()) starter.join();
    }
    note("  race result %lld%s%s after %lld ms, the other thread's call took %lld ms", out.result,
         getters.empty() ? "" : ": ", getters.c_str(), out.tookMs, actionMs.load());
    // A close, or a stop that need not wait, is prompt; a To stream's close
    // writes out what it buffers first, and a stop in WAIT mode waits for the
    // child (which the closes end) and for a wait in progress.
    const bool mayWait = transfer == Transfer::StreamWrite || action == Action::StopWait;
    const int bound = stream ? kStreamPromptMs : kPromptMs;
    if (!mayWait && actionMs.load() > bound)
        fail("%s from another thread took %lld ms", kActionNames[static_cast<int>(action)], actionMs.load());
    if (!buffer.empty() && out.result > 0) checkNoMarker(buffer.data(), static_cast<size_t>(out.result), "a raced read");
    switch (transfer) {
    case Transfer::Receive:
    case Transfer::Send:
    case Transfer::StreamRead:
    case Transfer::StreamWrite:
    case Transfer::ReceiveError:
    case Transfer::ErrorStreamRead:
        if (out.result < -1 || out.result > out.limit)
            fail("a raced %s returned %lld for a count of %lld", kTransferNames[static_cast<int>(transfer)],
                 out.result, out.limit);
        break;
    case Transfer::IsAlive:
        if (out.result != 0 && out.result != 1) fail("a raced isAlive gave %lld", out.result);
        if (!wasAlive && out.result != 0) fail("a raced isAlive gave 1 for a record not alive");
        break;
    case Transfer::GetId:
        if (out.result != 0 && out.result != id) fail("a raced getId gave neither 0 nor the record's value");
        if (out.result == 0 && wasAlive && !isStop(action)) fail("a getId raced with a close gave 0");
        break;
    case Transfer::Wait:
        if (out.result < -1 || out.result > 1) fail("a raced wait gave %lld", out.result);
        if (out.result == 0 && (waitMs < 0 || out.tookMs < waitMs))
            fail("a raced wait(%d) gave 0 after %lld ms", waitMs, out.tookMs);
        if (r.codeKnown && out.result != 1) fail("a raced wait gave %lld for an end already seen", out.result);
        if (!wasAlive && !r.codeKnown && !r.codeVague && out.result != -1)
            fail("a raced wait gave %lld for a record without a child", out.result);
        if (!isStop(action) && wasAlive && out.result == -1) fail("a wait raced with a close gave -1");
        break;
    case Transfer::GetExitCode:
        if (out.result != 0 && out.result != 1) fail("a raced getExitCode gave %lld", out.result);
        if (r.codeKnown && out.result != 1) fail("a raced getExitCode gave 0 for an end already seen");
        if (out.result == 1 && !(r.codeAllowed(out.code) || (action == Action::Terminate && out.code == 256)))
            fail("a raced getExitCode gave %d for a %s child that exits with %d", out.code, r.name(), r.exitCode);
        if (out.result == 1 && r.seenCode != -1 && out.code != r.seenCode)
            fail("the exit code changed from %d to %d", r.seenCode, out.code);
        break;
    case Transfer::Getters:
    case Transfer::Count: break;
    }
    // What went into a To pipe that the race left open still counts.
    if (transfer == Transfer::Send && out.result > 0 && (action == Action::CloseFrom || action == Action::CloseError))
        r.rawIn += r.encodedSize(data.substr(0, static_cast<size_t>(out.result)));
    r.disturbed = true;
    if (readsError(transfer)) r.errorDisturbed = true;
    if (transfer == Transfer::StreamWrite && out.result > 0) r.toDirty = true;
    const bool endSeen = wasAlive && ((transfer == Transfer::IsAlive && out.result == 0) ||
                                      (transfer == Transfer::Wait && out.result == 1));
    switch (action) {
    case Action::CloseFrom: closedFrom(r); break;
    case Action::CloseTo: closedTo(r); break;
    case Action::CloseError: closedError(r); break;
    default: stopped(r, kActionModes[static_cast<int>(action)]); break;
    }
    if (endSeen && isStop(action)) {
        // The call may have seen the end before the stop began, and a stop
        // on a record not alive does nothing: the directions may be open.
        if (fromBefore != Dir::None) r.from = Dir::Unknown;
        if (toBefore != Dir::None) r.to = Dir::Unknown;
        if (errorBefore != Dir::None) r.error = Dir::Unknown;
        r.fromFile = r.toFile = r.errorFile = nullptr;
        if (transfer == Transfer::Wait) r.codeKnown = true;
        if (transfer == Transfer::IsAlive && !r.codeKnown) r.codeVague = true;
    } else if (endSeen) {
        r.endSeen();
    }
    if (transfer == Transfer::GetExitCode && out.result == 1) r.seenCode = out.code;
    if ((transfer == Transfer::GetExitCode || transfer == Transfer::Wait) && out.result == 1) {
        r.codeKnown = true;
        r.codeVague = false;
    }
    if (transfer == Transfer::Getters && r.alive) {
        if (r.from == Dir::Open && fromStream != nullptr) r.fromFile = fromStream;
        if (r.to == Dir::Open && toStream != nullptr) r.toFile = toStream;
        if (r.error == Dir::Open && errorStream != nullptr) r.errorFile = errorStream;
    }
}

void beforeStart(Rec &r, kiv_process *p) {
    if (known("release-leak") && p != nullptr && !r.alive) {
        kiv_process_closeTo(p);
        kiv_process_closeFrom(p);
        kiv_process_closeError(p);
    }
}

// A child that writes on standard error does so into a pipe, never into
// the fuzzer's own log: without a pipe of its own or From to take it, it
// gets Error.
int errorKept(const Rec &r, int flags) {
    if (r.kind != Kind::WriteBoth || (flags & KIV_PROCESS_PIPE_ERROR) != 0) return flags;
    if ((flags & KIV_PROCESS_ERROR_TO_FROM) != 0) return flags | KIV_PROCESS_PIPE_FROM;
    return flags | KIV_PROCESS_PIPE_ERROR;
}

void afterStart(Rec &r, kiv_process *p, int flags, int result, bool mayFail = false) {
    note("start(%d) -> %d", flags, result);
    const int expected =
        p == nullptr || r.alive || r.kind == Kind::Missing || r.directoryMissing || contradictory(flags) ? 0 : 1;
    if (result != expected && !(mayFail && result == 0)) fail("start gave %d, expected %d", result, expected);
    // The reason: none after a start that worked; else the model's, or,
    // where resources were made to run out, theirs.
    const int reason = kiv_process_getStartError(p);
    const int modelReason = p == nullptr || result == 1                             ? 0
                            : r.alive || contradictory(flags)                       ? EINVAL
                            : r.kind == Kind::Missing || r.directoryMissing ? ENOENT
                                                                                    : -1;
    const bool outOfResources = mayFail && (reason == ENOMEM || reason == EMFILE);
    if (modelReason >= 0 && reason != modelReason && !(result == 0 && outOfResources))
        fail("start gave %d and the reason %d, expected %d", result, reason, modelReason);
    if (modelReason < 0 && !outOfResources) fail("a start that failed gave the reason %d", reason);
    if (p != nullptr && !r.alive) {
        // Even a start that fails closes what the earlier run left open.
        r.startTried();
        closedTo(r);
        closedFrom(r);
        closedError(r);
    }
    if (result == 1) {
        // A restart closes what the earlier run left open.
        r.resetRun();
        r.started = r.alive = true;
        r.flags = flags;
        // Known from the start on, for the checks that look at the pipe.
        if (flags & KIV_PROCESS_PIPE_TO) {
            r.to = Dir::Open;
            r.toFd = kiv_process_getToFd(p);
        }
        if (flags & KIV_PROCESS_PIPE_FROM) {
            r.from = Dir::Open;
            r.fromFd = kiv_process_getFromFd(p);
        }
        if (flags & KIV_PROCESS_PIPE_ERROR) {
            r.error = Dir::Open;
            r.errorFd = kiv_process_getErrorFd(p);
        }
    }
}

void opStart(Rec &r, kiv_process *p, Input &in) {
    const int flags = errorKept(r, pick(kFlags, in.u8()));
    beforeStart(r, p);
    int result;
    {
        Timed timed;
        result = kiv_process_start(p, flags);
    }
    afterStart(r, p, flags, result);
}

// Starts while resources run out: the n-th allocation of the library fails,
// or the descriptor limit leaves room for only a few more descriptors; and
// the pipes may take numbers the library never used, so that its descriptor
// table grows after the child exists. A start that fails leaves the host as
// it was: no child, no descriptor (the same numbers open on the same things).
// Fresh numbers run out after a few thousand such starts: from then on the
// pipes take numbers used before.
int freshTop = 1024;
constexpr int kFreshCeiling = 16000;

void opArmedStart(Rec &r, kiv_process *p, Input &in) {
    const int flags = errorKept(r, pick(kFlags, in.u8()));
    const uint8_t how = in.u8();
    const uint8_t amount = in.u8();
    const long failAt = (how & 1) != 0 ? 1 + amount % 16 : 0;
    const bool limit = (how & 2) != 0;
    // Fresh numbers matter only to a failing allocation (the table's).
    const bool fresh = (how & 4) != 0 && failAt != 0 && freshTop < kFreshCeiling;
    beforeStart(r, p);
    // Taken before the numbers are held: listing a thousand descriptors
    // costs more than the start. What a start leaves open is still seen
    // once they are closed again.
    const std::vector<std::string> fdsBefore = descriptorTargets();
    const std::vector<long> childrenBefore = kivtest::childProcesses();
    std::vector<int> held;
    if (fresh) {
        held = occupyBelow(freshTop);
        freshTop += 8;  // past the two pipes and the process's descriptor
    }
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    if (limit) {
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1 + (amount >> 4) % 8);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    if (failAt != 0) kiv::os::testing::failAllocation(failAt);
    int result;
    {
        Timed timed;
        result = kiv_process_start(p, flags);
    }
    kiv::os::testing::failAllocation(0);
    if (limit) setrlimit(RLIMIT_NOFILE, &saved);
    note("armed start: allocation %ld fails, descriptor limit %s, fresh numbers %s", failAt, limit ? "lowered" : "kept",
         fresh ? "yes" : "no");
    for (int fd : held) close(fd);
    if (result == 0 && p != nullptr && !r.alive) {
        if (kiv_process_isAlive(p) != 0 || kiv_process_getId(p) != 0) fail("a failed start left the record alive");
        const std::vector<long> children = kivtest::childProcesses();
        for (long child : children)
            if (std::find(childrenBefore.begin(), childrenBefore.end(), child) == childrenBefore.end())
                fail("a failed start left a child: %s", kivtest::describeProcesses({child}).c_str());
        for (const std::string &fd : descriptorTargets())
            if (std::find(fdsBefore.begin(), fdsBefore.end(), fd) == fdsBefore.end())
                fail("a failed start left descriptor %s open", fd.c_str());
    }
    afterStart(r, p, flags, result, failAt != 0 || limit);
}

// Two threads starting records of their own at the same moment, as hosts
// with worker threads do: each child must get exactly its own pipes (what
// the echoes give back, the descriptor count and the bounds all tell).
void opTwinStart(Rec &r, kiv_process *p, Rec &o, Input &in) {
    const int flags = errorKept(r, pick(kFlags, in.u8()));
    const int otherFlags = errorKept(o, pick(kFlags, in.u8()));
    if (p == nullptr || o.p == nullptr || &o == &r) return;
    beforeStart(r, p);
    beforeStart(o, o.p);
    int result = 0, otherResult = 0;
    {
        Timed timed;
        kiv_process *q = o.p;
        std::thread other([q, otherFlags, &otherResult] { otherResult = kiv_process_start(q, otherFlags); });
        if (known("crossed-starts")) other.join();
        result = kiv_process_start(p, flags);
        if (other.joinable()) other.join();
    }
    note("twin start:");
    afterStart(r, p, flags, result);
    afterStart(o, o.p, otherFlags, otherResult);
}

void opSend(Rec &r, kiv_process *p, Input &in) {
    const uint8_t selector = in.u8();
    const std::string unit = pattern(in);
    int count = 0;
    bool nullData = false;
    switch (selector % 9) {
    case 0: count = 0; break;
    case 1: count = -1; break;
    case 2: count = static_cast<int>(unit.size()); break;
    case 3: count = 1 + in.u8() % 64; break;
    case 4: count = 4096; break;
    case 5: count = 70000; break;
    case 6: count = INT_MIN; break;
    case 7: count = 1 + in.u8() % 8; nullData = true; break;
    case 8: count = 300000; break;  // more than a grown pipe holds
    }
    const std::string data = repeatTo(unit, count > 0 ? static_cast<size_t>(count) : 0);
    const bool direction = p != nullptr && r.to != Dir::None;
    if (direction && count > 0 && !nullData && r.echo() && r.endless() && r.encodedSize(data) > r.budgetLeft()) {
        // More than the echo can hold unread: only a second thread ends it.
        note("send(%d) beyond what the echo holds", count);
        race(r, Transfer::Send, static_cast<Action>(in.u8() % 4), in.u8() % 4, data);
        return;
    }
    const bool healthy = r.healthyEcho();
    // A take child still waiting for its bytes takes some of these: the
    // result counts them, whatever happens to the rest.
    const bool taken = r.kind == Kind::Take && r.alive && !r.childGone && r.to == Dir::Open && !r.disturbed &&
                       r.raw.size() < r.takes;
    int result;
    {
        Timed timed;
        result = kiv_process_send(p, nullData ? nullptr : data.data(), count);
    }
    note("send(%s%d) -> %d", nullData ? "null, " : "", count, result);
    if (p == nullptr || count < 0 || (nullData && count > 0) || r.to == Dir::None) {
        if (result != -1) fail("send without a direction or with bad arguments gave %d", result);
        return;
    }
    if (result == -1 && !r.alive && known("ended-transfer")) {
        r.disturbed = true;
        return;
    }
    if (count == 0) {
        if (result != 0 && !(result == -1 && r.to == Dir::Unknown)) fail("send of 0 bytes gave %d", result);
        return;
    }
    if (result < -1 || result > count) fail("send of %d gave %d", count, result);
    if (healthy && result != count) fail("send of %d to a reading echo gave %d", count, result);
    if (taken && result <= 0 && !known("send-count")) fail("send of %d to a child still reading gave %d", count, result);
    if (result > 0) wentIn(r, r.encodedSize(data.substr(0, static_cast<size_t>(result))), "send");
    if (r.reads() && r.to == Dir::Open) {
        if (result == count)
            r.raw += r.encode(data);
        else
            r.disturbed = true;
    }
}

// The two directions a host reads, each with its call and the model's state
// of it: one receive operation over both (opcodes 6 and 31, as the seeds
// were written).
enum class ReadDir { From, Error };

struct ReadSide {
    const char *name;
    const char *call;
    int (*receive)(kiv_process *, void *, int);
    const char *streamRead;  // how a failure names a read of its stream
    const char *streamNote;  // what a trace line adds to a read of its stream
    Dir Rec::*dir;
    FILE *Rec::*file;
    // The bytes the child wrote there, what the host read of them, and
    // whether that can still be checked byte for byte.
    std::string Rec::*raw, Rec::*got;
    bool Rec::*usedReceive, Rec::*usedStream, Rec::*disturbed;
    bool (*kept)(const Rec &);  // whether what is read is checked at all
    bool (Rec::*exact)() const;  // whether it can still be checked byte for byte
    const char *gave;            // how a failure names what the direction gave
    const char *wrote;           // how it names the raw bytes behind it
};

const ReadSide &sideOf(ReadDir dir) {
    static const ReadSide kSides[] = {
        {"From", "receive", kiv_process_receive, "a stream read", "", &Rec::from, &Rec::fromFile, &Rec::raw, &Rec::got,
         &Rec::usedReceive, &Rec::usedStream, &Rec::disturbed, [](const Rec &r) { return r.echo(); }, &Rec::exact,
         "echo gave back", "sent"},
        {"Error", "receiveError", kiv_process_receiveError, "an Error stream read", "Error, ", &Rec::error,
         &Rec::errorFile, &Rec::errorRaw, &Rec::errorGot, &Rec::errorUsedReceive, &Rec::errorUsedStream,
         &Rec::errorDisturbed, [](const Rec &) { return true; }, &Rec::errorExact, "Error gave", "the child wrote"},
    };
    return kSides[static_cast<int>(dir)];
}

// What the direction has given so far must be the start of what text mode
// makes of the raw bytes behind it: what an echo was sent, what a
// write-both child wrote on Error.
void checkPrefix(const Rec &r, const ReadSide &side) {
    if (!(r.*side.exact)()) return;
    const std::string &raw = r.*side.raw, &got = r.*side.got;
    const std::string expected = r.decode(raw, true);
    if (got.size() > expected.size() || expected.compare(0, got.size(), got) != 0)
        fail("%s %zu bytes that are not what text mode makes of the %zu raw bytes %s", side.gave, got.size(),
             raw.size(), side.wrote);
}

// What a read of the direction gave, kept for the checks that follow.
void keepRead(Rec &r, const ReadSide &side, const char *data, size_t size) {
    (r.*side.got).append(data, size);
    checkPrefix(r, side);
}

// Starts a race when a receive of the direction would wait for another
// thread: on From an echo with nothing to give (only the close of To ends
// it); on Error a child that reads runs on, writing nothing there (a close of
// Error or a stop ends it).
bool raceAWaitingReceive(Rec &r, ReadDir dir, int count, Input &in) {
    if (dir == ReadDir::From) {
        if (receiveReturns(r)) return false;
        note("receive(%d) from an echo with nothing to give", count);
        race(r, Transfer::Receive, Action::CloseTo, 1 + in.u8() % 3, std::string());
        return true;
    }
    if (!r.endless()) return false;
    const Action action = (in.u8() & 1) != 0 ? Action::CloseError : Action::Terminate;
    note("receiveError(%d) from a child that runs on", count);
    race(r, Transfer::ReceiveError, action, 1 + in.u8() % 3, std::string(), false, 20, false);
    return true;
}

void opReceive(Rec &r, kiv_process *p, Input &in, ReadDir dir) {
    const ReadSide &side = sideOf(dir);
    const uint8_t selector = in.u8();
    static const int kCounts[] = {0, -1, 1, 2, 7, 4096, 100000, INT_MIN};
    const int count = kCounts[selector % 8];
    const bool nullBuffer = (selector & 0x80) != 0 && count != 0;
    const Dir state = r.*side.dir;
    const bool direction = p != nullptr && state != Dir::None;
    if (direction && count > 0 && !nullBuffer && raceAWaitingReceive(r, dir, count, in)) return;
    std::vector<char> buffer(count > 0 ? static_cast<size_t>(count) : 1);
    int result;
    {
        Timed timed;
        result = side.receive(p, nullBuffer ? nullptr : buffer.data(), count);
    }
    note("%s(%s%d) -> %d", side.call, nullBuffer ? "null, " : "", count, result);
    if (p == nullptr || count < 0 || nullBuffer || state == Dir::None) {
        if (result != -1 && !(count == 0 && result == 0 && p != nullptr))
            fail("%s without a direction or with bad arguments gave %d", side.call, result);
        return;
    }
    if (result == -1 && state == Dir::Unknown) return;
    if (dir == ReadDir::From && result == -1 && !r.alive && known("ended-transfer")) {
        r.disturbed = true;
        return;
    }
    if (count == 0) {
        if (result != 0) fail("%s of 0 bytes gave %d", side.call, result);
        return;
    }
    if (result < 0 || result > count) fail("%s of %d on an open direction gave %d", side.call, count, result);
    checkNoMarker(buffer.data(), static_cast<size_t>(result), side.call);
    if (side.kept(r)) {
        r.*side.usedReceive = true;
        keepRead(r, side, buffer.data(), static_cast<size_t>(result));
    }
}

FILE *opGetFile(Rec &r, kiv_process *p, bool from) {
    FILE *f;
    {
        Timed timed;
        f = from ? kiv_process_getFromFile(p) : kiv_process_getToFile(p);
    }
    const Dir dir = p == nullptr ? Dir::None : from ? r.from : r.to;
    FILE *&kept = from ? r.fromFile : r.toFile;
    note("get%sFile -> %s", from ? "From" : "To", f == nullptr ? "null" : "stream");
    if (p == nullptr || !r.alive || dir == Dir::None) {
        if (f != nullptr) fail("get%sFile gave a stream without a direction", from ? "From" : "To");
        return nullptr;
    }
    if (dir == Dir::Unknown) return nullptr;
    if (f == nullptr) fail("get%sFile gave null for an open direction", from ? "From" : "To");
    if (kept != nullptr && kept != f) fail("get%sFile gave another stream", from ? "From" : "To");
    kept = f;
    return f;
}

void opStreamWrite(Rec &r, Input &in, bool asString) {
    std::string data = repeatTo(pattern(in), 1 + in.u8() % 200);
    if (asString) {
        for (char &c : data)
            if (c == 0) c = 'z';
    }
    if (r.toFile == nullptr || r.to != Dir::Open) return;
    if (r.echo() && r.endless() && r.encodedSize(data) > r.budgetLeft()) return;
    const bool healthy = r.healthyEcho();
    size_t written;
    {
        Timed timed;
        written = asString ? (std::fputs(data.c_str(), r.toFile) >= 0 ? data.size() : 0)
                           : std::fwrite(data.data(), 1, data.size(), r.toFile);
    }
    note("%s(%zu) -> %zu", asString ? "fputs" : "fwrite", data.size(), written);
    if (written > data.size()) fail("fwrite wrote more than it was given");
    if (healthy && written != data.size()) fail("a stream write to a reading echo failed");
    if (written > 0) r.toDirty = true;
    if (r.reads()) {
        if (written == data.size())
            r.pending += data;
        else
            r.disturbed = true;
    }
}

void opFlush(Program &prog, Rec &r, Input &in) {
    if ((in.u8() & 1) != 0) {
        // Every stream of the process, as a host does before it forks.
        {
            Timed timed;
            std::fflush(nullptr);
        }
        note("fflush(NULL)");
        for (int i = 0; i < prog.count; ++i) flushed(prog.recs[i]);
        return;
    }
    if (r.toFile == nullptr || r.to != Dir::Open) return;
    const bool healthy = r.healthyEcho();
    int result;
    {
        Timed timed;
        result = std::fflush(r.toFile);
    }
    note("fflush(To) -> %d", result);
    if (healthy && result != 0) fail("flushing into a reading echo failed");
    if (result == 0)
        flushed(r);
    else
        r.disturbed = true;
}

// A read of From's stream (opcodes 15: fgets, 16: fread) or Error's (33:
// the byte that gives the size also picks the call and the second thread's
// action), as the seeds were written.
void opStreamRead(Rec &r, Input &in, ReadDir dir, bool line = false) {
    const ReadSide &side = sideOf(dir);
    static const int kSizes[] = {1, 2, 5, 80, 4096, 70000};
    const uint8_t how = in.u8();
    const int size = kSizes[(dir == ReadDir::Error ? how & 0x3F : how) % 6];
    if (dir == ReadDir::Error) line = (how & 0x80) != 0;
    const char *const call = line ? "fgets" : "fread";
    FILE *const file = r.*side.file;
    if (file == nullptr || r.*side.dir != Dir::Open) return;
    if (r.endless()) {
        // A stream read waits for all it asked for: on From only the end of
        // the echo's input ends it; on Error, where a child that reads writes
        // nothing, a close of Error or a stop.
        if (dir == ReadDir::From) {
            note("%s(%d) from an echo still reading", call, size);
            race(r, Transfer::StreamRead, Action::CloseTo, 1 + in.u8() % 3, std::string());
        } else {
            note("%s(Error, %d) from a child that runs on", call, size);
            race(r, Transfer::ErrorStreamRead, (how & 0x40) != 0 ? Action::CloseError : Action::Terminate,
                 1 + in.u8() % 3, std::string(), false, 20, false);
        }
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(size) + 1, 0);
    size_t got = 0;
    {
        Timed timed;
        if (line) {
            if (std::fgets(buffer.data(), size, file) != nullptr) got = std::strlen(buffer.data());
        } else {
            got = std::fread(buffer.data(), 1, static_cast<size_t>(size), file);
        }
    }
    note("%s(%s%d) -> %zu", call, side.streamNote, size, got);
    if (got > static_cast<size_t>(size)) fail("%s gave more than asked", side.streamRead);
    checkNoMarker(buffer.data(), got, side.streamRead);
    if (!side.kept(r)) return;
    r.*side.usedStream = true;
    // fgets cannot tell an embedded NUL from its end.
    if (line) {
        const std::string expected = r.decode(r.*side.raw, true);
        const size_t at = (r.*side.got).size() + got;
        if (at < expected.size() && expected[at] == 0) r.*side.disturbed = true;
    }
    keepRead(r, side, buffer.data(), got);
}

void opIsAlive(Rec &r, kiv_process *p) {
    const bool healthy = r.healthyEcho();
    int result;
    {
        Timed timed;
        result = kiv_process_isAlive(p);
    }
    note("isAlive -> %d", result);
    if (result != 0 && result != 1) fail("isAlive gave %d", result);
    if ((p == nullptr || !r.alive) && result != 0) fail("isAlive gave 1 for a record not alive");
    if (healthy && result != 1) fail("isAlive gave 0 for an echo whose input is open");
    if (p != nullptr && r.alive && result == 0) r.endSeen();
}

// A run to the end: the child with the input, the output captured, under a
// limit. The result follows the model (-1 for a null or alive record or a
// program that cannot start); at the limit it returns within the run's
// bound of it, never before; a child that ends by itself within the limit
// gives its output and its code. Afterwards the record is not alive, its
// directions closed, its code known.
void opRun(Rec &r, kiv_process *p, Input &in) {
    const int flags = pick(kFlags, in.u8());
    const uint8_t how = in.u8();
    static const int kLimits[] = {0, 5, 50, 300, -1};
    int ms = kLimits[how % 5];
    // A long-lived grandchild holds the pipes past any prompt bound.
    if (ms < 0 && r.kind == Kind::Linger) ms = 300;
    // A child that writes gets a capture: its output must not reach the fuzzer's own.
    const bool wantOutput = (how & 8) != 0 || r.writes();
    // A child that writes on standard error gets a capture for it too (with
    // standard error into From as well, a contradiction that run refuses).
    const bool wantErrors = (how & 32) != 0 || r.kind == Kind::WriteBoth;
    const std::string input = (how & 16) != 0 ? pattern(in) : std::string();
    beforeStart(r, p);
    kiv_process_capture output{reinterpret_cast<char *>(1), 1};
    kiv_process_capture errors{reinterpret_cast<char *>(1), 1};
    const long long begin = nowMs();
    int result;
    {
        Timed timed;
        result = kiv_process_run(p, flags, input.empty() ? nullptr : input.data(), input.size(), ms,
                                 wantOutput ? &output : nullptr, wantErrors ? &errors : nullptr);
    }
    const long long took = nowMs() - begin;
    note("run(%d, %zu bytes, %d ms, %s) -> %d after %lld ms", flags, input.size(), ms,
         wantOutput ? "output" : "no output", result, took);
    const bool refused = p == nullptr || r.alive || (wantErrors && (flags & KIV_PROCESS_ERROR_TO_FROM) != 0);
    const int expectedFailure = refused || r.kind == Kind::Missing || r.directoryMissing;
    if (expectedFailure && result != -1) fail("run gave %d, expected -1", result);
    if (!expectedFailure && result != 0 && result != 1) fail("run gave %d, expected 0 or 1", result);
    if (wantOutput && result == -1 && (output.data != nullptr || output.size != 0)) fail("a failed run left a capture");
    if (wantOutput && result >= 0 && (output.data == nullptr || output.data[output.size] != '\0'))
        fail("a run's capture has no data or no zero byte");
    if (result == 0 && ms >= 0 && took < ms) fail("run(%d) gave 0 after %lld ms", ms, took);
    if (result == 0 && ms >= 0 && took > ms + 800) fail("run(%d) returned %lld ms after its limit", ms, took - ms);
    if (wantErrors && (result == -1 ? errors.data != nullptr || errors.size != 0
                                    : errors.data == nullptr || errors.data[errors.size] != '\0'))
        fail("run's error capture is wrong for a result of %d", result);
    if (wantErrors && result >= 0) kiv_process_freeCapture(&errors);
    if (result == 1 && wantOutput && (wantErrors || (flags & KIV_PROCESS_ERROR_TO_FROM) == 0)) {
        const std::string got(output.data, output.size);
        const bool binary = (flags & KIV_PROCESS_BINARY) != 0;
        std::string expected;
        bool known = true;
        if (r.kind == Kind::Echo) expected = binary ? input : decodeText(encodeText(input), true);
        else if (r.kind == Kind::WriteExit) expected = binary ? kivtest::unhex(r.argv[2]) : decodeText(kivtest::unhex(r.argv[2]), true);
        else known = false;
        if (known && got != expected) fail("run captured %zu bytes, not the %zu expected", got.size(), expected.size());
    }
    if (wantOutput) {
        if (result >= 0) kiv_process_freeCapture(&output);
        kiv_process_freeCapture(&output);  // twice is harmless
    }
    if (refused) return;
    r.startTried();
    closedTo(r);
    closedFrom(r);
    closedError(r);
    if (result == -1) return;
    r.resetRun();
    r.started = true;
    r.flags = flags;
    r.endSeen();
    r.terminated = result == 0;
    int code = -1;
    if (kiv_process_getExitCode(p, &code) != 1) fail("no exit code after a run");
    else if (result == 1 && !r.codeAllowed(code) && code != 0) fail("a run's child ended with code %d", code);
    r.seenCode = code;
}

// waitOutput: -1 without a From or Error direction; otherwise the bits of
// open ones or 0, and 0 never before the time is up.
void opWaitOutput(Rec &r, kiv_process *p, Input &in) {
    static const int kTimes[] = {0, 1, 5, 20};
    const int ms = kTimes[in.u8() % 4];
    const long long begin = nowMs();
    int result;
    {
        Timed timed;
        result = kiv_process_waitOutput(p, ms);
    }
    const long long took = nowMs() - begin;
    note("waitOutput(%d) -> %d after %lld ms", ms, result, took);
    if (p == nullptr || (r.from == Dir::None && r.error == Dir::None)) {
        if (result != -1) fail("waitOutput gave %d without a From or Error direction", result);
        return;
    }
    if (result == -1 && (r.from == Dir::Unknown || r.error == Dir::Unknown)) return;
    int open = 0;
    if (r.from != Dir::None) open |= KIV_PROCESS_PIPE_FROM;
    if (r.error != Dir::None) open |= KIV_PROCESS_PIPE_ERROR;
    if (result < 0 || (result & ~open) != 0) fail("waitOutput gave %d with directions %d", result, open);
    if (result == 0 && took < ms) fail("waitOutput(%d) gave 0 after %lld ms", ms, took);
}

// The host's favourite: poll until the child has ended.
void opPollUntilEnd(Rec &r, kiv_process *p) {
    if (p == nullptr || !r.alive || r.endless()) return;
    note("poll isAlive until 0");
    for (int i = 0;; ++i) {
        int result;
        {
            Timed timed;
            result = kiv_process_isAlive(p);
        }
        if (result == 0) break;
        if (i > 4000) fail("a child that ends by itself still runs after 4 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.endSeen();
}

// A wait: 1 once the end is seen (at once when it was seen before), 0 when
// the time is up and never sooner, -1 with no child whose end could come.
void opWait(Rec &r, kiv_process *p, Input &in) {
    static const int kTimes[] = {0, 1, 5, 20, -1, 3000};
    int ms = kTimes[in.u8() % 6];
    // Only a child that ends by itself is waited for without a bound.
    if (r.alive && r.endless() && (ms < 0 || ms > 20)) ms = 20;
    const long long begin = nowMs();
    int result;
    {
        Timed timed;
        result = kiv_process_wait(p, ms);
    }
    const long long took = nowMs() - begin;
    note("wait(%d) -> %d after %lld ms", ms, result, took);
    // Where a race left it open whether the end was seen, either answer
    // settles it.
    const bool either = p != nullptr && r.codeVague && (result == 1 || result == -1);
    const int expected = p == nullptr ? -1 : r.codeKnown ? 1 : either ? result : !r.alive ? -1 : result;
    if (result != expected) fail("wait gave %d, expected %d", result, expected);
    if (either) {
        r.codeKnown = result == 1;
        r.codeVague = false;
    }
    if (result == 0 && (ms < 0 || took < ms)) fail("wait(%d) gave 0 after %lld ms", ms, took);
    if (result != 0 && result != 1 && result != -1) fail("wait gave %d", result);
    if (result == 1 && r.healthyEcho()) fail("wait saw the end of an echo whose input is open");
    if (p != nullptr && r.alive && result == 1) r.endSeen();
}

void opGetExitCode(Rec &r, kiv_process *p, Input &in) {
    const bool nullCode = (in.u8() % 8) == 0;
    int code = -12345;
    const int result = kiv_process_getExitCode(p, nullCode ? nullptr : &code);
    note("getExitCode(%s) -> %d, %d", nullCode ? "null" : "code", result, code);
    const bool either = p != nullptr && !nullCode && r.codeVague;
    const int expected = p != nullptr && !nullCode && r.codeKnown ? 1 : either ? result : 0;
    if (result != expected) fail("getExitCode gave %d, expected %d", result, expected);
    if (either) {
        r.codeKnown = result == 1;
        r.codeVague = false;
    }
    if (result == 0) {
        if (code != -12345) fail("getExitCode stored %d with a result of 0", code);
        return;
    }
    if (!r.codeAllowed(code)) fail("getExitCode gave %d for a %s child that exits with %d%s", code, r.name(), r.exitCode,
                                   r.terminated ? " or was terminated" : "");
    if (r.seenCode != -1 && r.seenCode != code) fail("the exit code changed from %d to %d", r.seenCode, code);
    r.seenCode = code;
}

void opSetDirectory(Rec &r, kiv_process *p, Input &in) {
    static const char *const kDirectories[] = {nullptr, "/", "/tmp", kMissingDirectory};
    const char *directory = kDirectories[in.u8() % 4];
    const int result = kiv_process_setDirectory(p, directory);
    note("setDirectory(%s) -> %d", directory == nullptr ? "null" : directory, result);
    if (result != (p == nullptr ? 0 : 1)) fail("setDirectory gave %d", result);
    if (p != nullptr) r.directoryMissing = directory == kMissingDirectory;
}

// Changes for kiv_process_changeEnvironment from the input: up to four
// entries over a few names (PATH among them, which the lookup must not
// follow), each a removal, a setting, or one without a name. The result
// says whether every entry has a name.
struct Changes {
    std::vector<std::string> entries;
    bool named = true;
};

Changes environmentChanges(Input &in) {
    static const char *const kNames[] = {"KIV_A", "KIV_B", "PATH", "HOME", "kiv_a", ""};
    Changes c;
    const int count = in.u8() % 5;
    for (int i = 0; i < count; ++i) {
        const std::string name = kNames[in.u8() % 6];
        const bool set = (in.u8() & 1) != 0;
        c.entries.push_back(set ? name + "=" + pattern(in) : name);
        c.named = c.named && !name.empty();
    }
    return c;
}

// The selector's top bit chooses changes over a whole environment.
void opSetEnvironment(kiv_process *p, Input &in) {
    static const char *const kEmpty[] = {nullptr};
    static const char *const kTwo[] = {"KIV_A=1", "KIV_B=two words=", nullptr};
    static const char *const kBad[] = {"KIV_A=1", "KIV_NO_VALUE", nullptr};
    static const char *const *const kVectors[] = {nullptr, kEmpty, kTwo, kBad};
    const uint8_t selector = in.u8();
    if ((selector & 0x80) != 0) {
        const Changes changes = environmentChanges(in);
        std::vector<const char *> vector;
        for (const std::string &entry : changes.entries) vector.push_back(entry.c_str());
        vector.push_back(nullptr);
        const bool none = (selector & 0x40) != 0;
        const int result = kiv_process_changeEnvironment(p, none ? nullptr : vector.data());
        note("changeEnvironment(%s%zu entries%s) -> %d", none ? "null for " : "", changes.entries.size(),
             changes.named ? "" : ", one without a name", result);
        if (result != (p != nullptr && (none || changes.named) ? 1 : 0)) fail("changeEnvironment gave %d", result);
        return;
    }
    const int which = selector % 4;
    const int result = kiv_process_setEnvironment(p, kVectors[which]);
    note("setEnvironment(%s) -> %d", which == 0 ? "null" : which == 1 ? "empty" : which == 2 ? "two" : "no =", result);
    if (result != (p == nullptr || which == 3 ? 0 : 1)) fail("setEnvironment gave %d", result);
}

void opGetId(Rec &r, kiv_process *p) {
    const intptr_t id = kiv_process_getId(p);
    note("getId -> %s", id == 0 ? "0" : "id");
    if ((p == nullptr || !r.alive) != (id == 0)) fail("getId gave %s for a record %salive", id == 0 ? "0" : "an id", r.alive ? "" : "not ");
    if (id != 0 && r.id != 0 && id != r.id) fail("getId changed while alive");
    if (id != 0) r.id = id;
}

void opStop(Rec &r, kiv_process *p, int mode) {
    {
        // With data in the To stream, even this stop may wait for room.
        Timed timed(mode == KIV_PROCESS_STOP_TERMINATE && !r.toDirty ? kPromptMs : 0);
        kiv_process_stop(p, mode);
    }
    note("stop(%d)", mode);
    if (p == nullptr) return;
    stopped(r, mode);
    if (kiv_process_isAlive(p) != 0 || kiv_process_getId(p) != 0) fail("a stopped record still answers alive");
}

// The three directions' closes, each with its call and what the model and
// the record show after it: one close operation over all three (opcodes 7,
// 8 and 32, as the seeds were written).
enum class CloseDir { From, To, Error };

struct CloseSide {
    const char *call;
    void (*close)(kiv_process *);
    int promptMs;  // a close that may not wait: the host's read end
    void (*closed)(Rec &);
    int (*fd)(kiv_process *);
    FILE *(*file)(kiv_process *);
    const char *transfer;
    // The direction's transfer of one byte, which must now give -1.
    int (*transferOne)(kiv_process *);
};

const CloseSide &sideOf(CloseDir dir) {
    static const CloseSide kSides[] = {
        {"closeFrom", kiv_process_closeFrom, kPromptMs, closedFrom, kiv_process_getFromFd, kiv_process_getFromFile,
         "receive",
         [](kiv_process *p) {
             char byte = 0;
             return kiv_process_receive(p, &byte, 1);
         }},
        {"closeTo", kiv_process_closeTo, 0, closedTo, kiv_process_getToFd, kiv_process_getToFile, "send",
         [](kiv_process *p) { return kiv_process_send(p, "x", 1); }},
        {"closeError", kiv_process_closeError, kPromptMs, closedError, kiv_process_getErrorFd, kiv_process_getErrorFile,
         "receiveError",
         [](kiv_process *p) {
             char byte = 0;
             return kiv_process_receiveError(p, &byte, 1);
         }},
    };
    return kSides[static_cast<int>(dir)];
}

void opClose(Rec &r, kiv_process *p, CloseDir dir) {
    const CloseSide &side = sideOf(dir);
    {
        Timed timed(side.promptMs);
        side.close(p);
    }
    note("%s", side.call);
    if (p == nullptr) return;
    side.closed(r);
    if (side.fd(p) != 0 || side.file(p) != nullptr) fail("%s left the direction a descriptor or a stream", side.call);
    if (side.transferOne(p) != -1) fail("%s on a closed direction did not give -1", side.transfer);
}

// ---------------------------------------------------------------- Error

FILE *opGetErrorFile(Rec &r, kiv_process *p) {
    FILE *f;
    {
        Timed timed;
        f = kiv_process_getErrorFile(p);
    }
    note("getErrorFile -> %s", f == nullptr ? "null" : "stream");
    if (p == nullptr || !r.alive || r.error == Dir::None) {
        if (f != nullptr) fail("getErrorFile gave a stream without a direction");
        return nullptr;
    }
    if (r.error == Dir::Unknown) return nullptr;
    if (f == nullptr) fail("getErrorFile gave null for an open direction");
    if (r.errorFile != nullptr && r.errorFile != f) fail("getErrorFile gave another stream");
    r.errorFile = f;
    return f;
}

// A worker in a transfer or query while another thread closes Error, or
// closes or stops otherwise, with a third thread starting records.
void opErrorRace(Rec &r, kiv_process *p, Input &in) {
    static const Transfer kTransfers[] = {Transfer::ReceiveError, Transfer::ErrorStreamRead, Transfer::Receive,
                                          Transfer::Send,         Transfer::Getters,         Transfer::IsAlive,
                                          Transfer::Wait};
    static const Action kActions[] = {Action::CloseError, Action::CloseFrom, Action::CloseTo, Action::Terminate,
                                      Action::Detach,     Action::StopWait,  Action::StopOther};
    const uint8_t how = in.u8();
    const uint8_t extra = in.u8();
    const Transfer transfer = pick(kTransfers, how);
    const Action action = kActions[(how / 7) % 7];
    static const int kRaceWaits[] = {0, 5, 50, -1};
    const std::string data = transfer == Transfer::Send ? repeatTo(pattern(in), 200000) : std::string();
    if (p == nullptr) return;
    if (transfer == Transfer::ErrorStreamRead && r.errorFile == nullptr && r.error == Dir::Open && r.alive)
        opGetErrorFile(r, p);
    race(r, transfer, action, extra % 4, data, (extra & 4) != 0, kRaceWaits[(extra >> 3) % 4], false);
}

// The polite stop of a host: ask the child to end, give it a moment, then
// end it. The request reaches a child that has not ended; one that ended
// by then is seen to have, as isAlive sees it.
void opInterrupt(Rec &r, kiv_process *p, Input &in) {
    static const int kGraceMs[] = {0, 5, 50, 1000};
    const int grace = kGraceMs[in.u8() % 4];
    int result;
    {
        Timed timed(kPromptMs);
        result = kiv_process_interrupt(p);
    }
    note("interrupt -> %d", result);
    if (result != 0 && result != 1) fail("interrupt gave %d", result);
    if ((p == nullptr || !r.alive) && result != 0) fail("interrupt gave 1 for a record not alive");
    if (p == nullptr || !r.alive) return;
    if (result == 0) {
        if (kiv_process_isAlive(p) != 0) fail("interrupt gave 0 for a child that runs");
        r.endSeen();
        return;
    }
    r.interrupted = true;
    const int waited = kiv_process_wait(p, grace);
    note("wait(%d) -> %d", grace, waited);
    if (waited != 0 && waited != 1) fail("wait after interrupt gave %d", waited);
    if (waited == 1) r.endSeen();
    {
        Timed timed(!r.toDirty ? kPromptMs : 0);
        kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
    }
    note("stop(%d)", KIV_PROCESS_STOP_TERMINATE);
    stopped(r, KIV_PROCESS_STOP_TERMINATE);
}

// Odd arguments to create that must give null, and records that never run.
void opOddRecords(Input &in) {
    const uint8_t which = in.u8() % 4;
    note("odd record %d", which);
    if (which == 0 && kiv_process_createv(nullptr) != nullptr) fail("createv(null) gave a record");
    if (which == 1) {
        const char *none[] = {nullptr};
        if (kiv_process_createv(none) != nullptr) fail("createv of an empty vector gave a record");
    }
    if (which == 2 && kiv_process_create(nullptr, "x", nullptr) != nullptr) fail("create(null) gave a record");
    if (which == 3) {
        const char *empty[] = {"", nullptr};
        kiv_process *p = kiv_process_createv(empty);
        if (p == nullptr) fail("createv of an empty program name gave null");
        Timed timed;
        if (kiv_process_start(p, 3) != 0) fail("a start of an empty program name succeeded");
        kiv_process_release(p, KIV_PROCESS_STOP_TERMINATE);
    }
}

// Where a run's time goes, by operation and by phase of a program, printed
// at exit when KIV_API_FUZZER_PROFILE is set.
const char *const kOperationNames[] = {
    "start", "getFromFd", "getToFd", "getFromFile", "getToFile", "send", "receive", "closeFrom", "closeTo",
    "isAlive", "getId", "stop", "release", "fputs", "fwrite", "fgets", "fread", "fflush", "sleep", "race",
    "poll until end", "odd records", "twin start", "wait", "getExitCode", "setDirectory", "setEnvironment",
    "contract race", "armed start", "getErrorFd", "getErrorFile", "receiveError", "closeError",
    "Error stream read", "Error race", "interrupt", "run", "waitOutput", "(phase) records made",
    "(phase) final read-back", "(phase) releases", "(phase) host check", "(programs over 100 ms)"};
constexpr int kOperations = 38;
constexpr int kPhases = kOperations;
struct Spent {
    long long us = 0;
    long long calls = 0;
};
Spent spent[sizeof kOperationNames / sizeof *kOperationNames];
const bool profiling = std::getenv("KIV_API_FUZZER_PROFILE") != nullptr;

long long nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Spending {
    int what;
    long long begin = nowUs();
    explicit Spending(int w) : what(w) {}
    ~Spending() {
        spent[what].us += nowUs() - begin;
        ++spent[what].calls;
    }
};

void printProfile() {
    long long total = 0;
    for (const Spent &s : spent) total += s.us;
    const Spent &slow = spent[kPhases + 4];
    total -= slow.us;
    std::fprintf(stderr, "api_fuzzer profile (%.1f s in programs; %lld programs over 100 ms took %.1f s of it):\n",
                 static_cast<double>(total) / 1e6, slow.calls, static_cast<double>(slow.us) / 1e6);
    std::vector<int> order;
    for (size_t i = 0; i < sizeof spent / sizeof *spent; ++i) order.push_back(static_cast<int>(i));
    std::sort(order.begin(), order.end(), [](int a, int b) { return spent[a].us > spent[b].us; });
    for (int i : order)
        if (spent[i].calls > 0 && i != kPhases + 4)
            std::fprintf(stderr, "  %-26s %8.2f s %5.1f%% %8lld calls %8.2f ms each\n", kOperationNames[i],
                         static_cast<double>(spent[i].us) / 1e6, 100.0 * static_cast<double>(spent[i].us) / static_cast<double>(total ? total : 1),
                         spent[i].calls, static_cast<double>(spent[i].us) / 1e3 / static_cast<double>(spent[i].calls));
}

void runOperation(Program &prog, Input &in) {
    const uint8_t op = in.u8() % kOperations;
    const uint8_t which = in.u8();
    const bool null = which == 0xFF;
    Rec &r = prog.recs[which % prog.count];
    kiv_process *p = null ? nullptr : r.p;
    Rec none;  // the model of a null record
    Rec &m = p == nullptr ? none : r;
    if (p == nullptr) note("-- on a null record:");
    else note("-- on record %d (%s):", which % prog.count, r.name());
    const Spending spending(op);
    switch (op) {
    case 0: opStart(m, p, in); break;
    case 1: expectDescriptor("getFromFd", kiv_process_getFromFd(p), m, m.from, &m.fromFd); note("getFromFd"); break;
    case 2: expectDescriptor("getToFd", kiv_process_getToFd(p), m, m.to, &m.toFd); note("getToFd"); break;
    case 3: opGetFile(m, p, true); break;
    case 4: opGetFile(m, p, false); break;
    case 5: opSend(m, p, in); break;
    case 6: opReceive(m, p, in, ReadDir::From); break;
    case 7: opClose(m, p, CloseDir::From); break;
    case 8: opClose(m, p, CloseDir::To); break;
    case 9: opIsAlive(m, p); break;
    case 10: opGetId(m, p); break;
    case 11: opStop(m, p, pick(kModes, in.u8())); break;
    case 12: {
        const int mode = pick(kModes, in.u8());
        if (known("release-leak")) {
            kiv_process_closeTo(p);
            kiv_process_closeFrom(p);
            kiv_process_closeError(p);
        }
        {
            Timed timed;
            kiv_process_release(p, mode);
        }
        note("release(%d)", mode);
        if (p != nullptr && r.alive && mode != KIV_PROCESS_STOP_WAIT) ++letGo;
        if (p != nullptr) {
            r = Rec{};
            r.p = nullptr;
        }
        break;
    }
    case 13: opStreamWrite(m, in, true); break;
    case 14: opStreamWrite(m, in, false); break;
    case 15: opStreamRead(m, in, ReadDir::From, true); break;
    case 16: opStreamRead(m, in, ReadDir::From, false); break;
    case 17: opFlush(prog, m, in); break;
    case 18: {
        const int ms = in.u8() % 4;
        note("sleep %d ms", ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        break;
    }
    case 19: {
        const uint8_t how = in.u8();
        const Transfer transfer = static_cast<Transfer>(how % 3);
        const Action action = static_cast<Action>((how / 3) % 4);
        const std::string data = transfer == Transfer::Send ? repeatTo(pattern(in), 200000) : std::string();
        if (p == nullptr) break;
        if (transfer == Transfer::StreamRead && m.fromFile == nullptr) opGetFile(m, p, true);
        race(m, transfer, action, in.u8() % 4, data);
        break;
    }
    case 20: opPollUntilEnd(m, p); break;
    case 21: opOddRecords(in); break;
    case 22: opTwinStart(m, p, prog.recs[in.u8() % prog.count], in); break;
    case 23: opWait(m, p, in); break;
    case 24: opGetExitCode(m, p, in); break;
    case 25: opSetDirectory(m, p, in); break;
    case 26: opSetEnvironment(p, in); break;
    case 27: {
        const uint8_t how = in.u8();
        const uint8_t extra = in.u8();
        const Transfer transfer = static_cast<Transfer>(how % kContractTransfers);
        const Action action = static_cast<Action>((how / kContractTransfers) % kContractActions);
        static const int kRaceWaits[] = {0, 5, 50, -1};
        const bool writes = transfer == Transfer::Send || transfer == Transfer::StreamWrite;
        // A stream write big enough to block: more than the pipes and the
        // echo between them hold.
        const std::string data = writes ? repeatTo(pattern(in), transfer == Transfer::Send ? 200000 : 700000)
                                        : std::string();
        if (p == nullptr) break;
        if (transfer == Transfer::StreamRead && m.fromFile == nullptr && m.from == Dir::Open) opGetFile(m, p, true);
        race(m, transfer, action, extra % 4, data, (extra & 4) != 0, kRaceWaits[(extra >> 3) % 4], false);
        break;
    }
    case 28: opArmedStart(m, p, in); break;
    case 29:
        expectDescriptor("getErrorFd", kiv_process_getErrorFd(p), m, m.error, &m.errorFd);
        note("getErrorFd");
        break;
    case 30: opGetErrorFile(m, p); break;
    case 31: opReceive(m, p, in, ReadDir::Error); break;
    case 32: opClose(m, p, CloseDir::Error); break;
    case 33: opStreamRead(m, in, ReadDir::Error); break;
    case 34: opErrorRace(m, p, in); break;
    case 35: opInterrupt(m, p, in); break;
    case 36: opRun(m, p, in); break;
    case 37: opWaitOutput(m, p, in); break;
    }
}

// A direction whose bytes were never disturbed gives, by the child's end,
// exactly what text mode makes of the raw bytes behind it: an echo all it
// was sent, once its input ends; a write-both child all it wrote on Error.
void finalReadBack(Rec &r, ReadDir dir) {
    const ReadSide &side = sideOf(dir);
    if (r.p == nullptr || !(r.*side.exact)() || r.*side.dir != Dir::Open ||
        (r.*side.usedStream && r.*side.file == nullptr))
        return;
    note("-- final read-back of %srecord %s", dir == ReadDir::Error ? "Error of " : "", r.name());
    if (dir == ReadDir::From) {
        {
            Timed timed;
            kiv_process_closeTo(r.p);
        }
        closedTo(r);
    }
    const std::string label = std::string("the final read-back of ") + side.name;
    std::vector<char> buffer(4096);
    for (;;) {
        long long n;
        {
            Timed timed;
            n = r.*side.usedStream ? static_cast<long long>(std::fread(buffer.data(), 1, buffer.size(), r.*side.file))
                                   : side.receive(r.p, buffer.data(), static_cast<int>(buffer.size()));
        }
        if (dir == ReadDir::From && n < 0 && !r.alive && known("ended-transfer")) return;
        if (n < 0)
            fail("%s gave -1 while the %s direction exists (after %zu bytes)", side.call, side.name,
                 (r.*side.got).size());
        if (n == 0) break;
        checkNoMarker(buffer.data(), static_cast<size_t>(n), label.c_str());
        keepRead(r, side, buffer.data(), static_cast<size_t>(n));
    }
    const std::string &raw = r.*side.raw, &got = r.*side.got;
    const std::string expected = r.decode(raw, true);
    if (got != expected)
        fail("%s %zu bytes where text mode makes %zu of the %zu raw bytes %s", side.gave, got.size(), expected.size(),
             raw.size(), side.wrote);
}

// Taken before each program: libFuzzer itself starts a symbolizer between
// programs, which holds descriptors and is a child of this process.
std::vector<int> baselineFds;
std::vector<long> baselineChildren;
std::string baselineStreams;

// Released records may leave a detached child running for a moment, and a
// terminated one reaped later: give them a bounded time before calling it
// a leak. The library reaps ended orphans when it runs again, so a probe
// start follows as soon as one of them has ended (and now and then anyway,
// for descriptors held without a child).
void checkHostIsBack() {
    if (kivtest::standardStreams() != baselineStreams)
        fail("the host's standard streams are now %s, before %s", kivtest::standardStreams().c_str(),
             baselineStreams.c_str());
    std::vector<int> fds;
    std::vector<long> children;
    for (int i = 0; i < 3000; ++i) {
        fds = kivtest::openDescriptors();
        children = kivtest::childProcesses();
        if (fds == baselineFds && children == baselineChildren) return;
        if (i == 0 && fds.size() > baselineFds.size() + static_cast<size_t>(letGo))
            fail("after release the host holds descriptors [%s] (before:%s) for %d children let go",
                 kivtest::describeDescriptors(fds).c_str(), kivtest::spaced(baselineFds).c_str(), letGo);
        bool ended = false;
        for (long child : children)
            ended = ended || (!std::binary_search(baselineChildren.begin(), baselineChildren.end(), child) &&
                              !kivtest::processRuns(child));
        if (!ended && i % 20 != 19) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const char *argv[] = {childPath, "exit", "0", nullptr};
        kiv_process *probe = kiv_process_createv(argv);
        kiv_process_start(probe, 0);
        kiv_process_stop(probe, KIV_PROCESS_STOP_WAIT);
        kiv_process_release(probe, KIV_PROCESS_STOP_WAIT);
    }
    fail("after release the host holds descriptors [%s] (before:%s) and children [%s]",
         kivtest::describeDescriptors(fds).c_str(), kivtest::spaced(baselineFds).c_str(),
         kivtest::describeProcesses(children).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quietStandardStreams();
    if (profiling) std::atexit(printProfile);
    startWatchdog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const long long begin = nowUs();
    clearTrace();
    letGo = 0;
    baselineFds = kivtest::openDescriptors();
    baselineChildren = kivtest::childProcesses();
    baselineStreams = kivtest::standardStreams();
    Input in{data, size};
    Program prog;
    prog.count = 1 + in.u8() % kMaxRecords;
    {
        const Spending spending(kPhases);
        for (int i = 0; i < prog.count; ++i) makeRecord(prog.recs[i], in);
    }
    for (int ops = 0; ops < kMaxOperations && in.more(); ++ops) runOperation(prog, in);
    {
        const Spending spending(kPhases + 1);
        for (int i = 0; i < prog.count; ++i) {
            finalReadBack(prog.recs[i], ReadDir::From);
            finalReadBack(prog.recs[i], ReadDir::Error);
        }
    }
    {
        const Spending spending(kPhases + 2);
        for (int i = 0; i < prog.count; ++i) {
            Rec &r = prog.recs[i];
            if (r.p == nullptr) continue;
            if (known("release-leak")) {
                kiv_process_closeTo(r.p);
                kiv_process_closeFrom(r.p);
                kiv_process_closeError(r.p);
            }
            {
                Timed timed;
                kiv_process_release(r.p, r.finalMode);
            }
            if (r.alive && r.finalMode != KIV_PROCESS_STOP_WAIT) ++letGo;
            note("release(%d) record %d", r.finalMode, i);
        }
    }
    {
        const Spending spending(kPhases + 3);
        checkHostIsBack();
    }
    if (std::getenv("KIV_API_FUZZER_TRACE") != nullptr) printTrace();
    const long long took = nowUs() - begin;
    if (took > 100000) {
        spent[kPhases + 4].us += took;
        ++spent[kPhases + 4].calls;
    }
    return 0;
}
