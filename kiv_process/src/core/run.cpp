// Running a child to its end: its input in, its outputs out, and one time
// limit over all of it, a background process that holds the pipes included.
#include <cerrno>

#include "base/deadline.h"
#include "base/kept_blocks.h"
#include "child_streams.h"
#include "direction.h"
#include "kiv_process.h"
#include "os/exchange.h"
#include "os/os.h"

using namespace kiv::os;

namespace {

constexpr int kPipeFlags =
    KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM | KIV_PROCESS_PIPE_ERROR;

void empty(kiv_process_capture *capture) {
    if (capture == nullptr) return;
    capture->data = nullptr;
    capture->size = 0;
}

// The arguments decide the pipes. The child's standard input is a pipe,
// closed at once when there is no input, so that a child that reads it sees
// its end rather than the host's own input; unless the record sends it
// elsewhere and there is no input to contradict that.
int startFlags(const kiv_process *p, int flags, const void *input, const kiv_process_capture *output,
               const kiv_process_capture *error) {
    int chosen = flags & ~kPipeFlags;
    if (input != nullptr || !kiv::core::streamRedirected(p, 0)) chosen |= KIV_PROCESS_PIPE_TO;
    if (output != nullptr) chosen |= KIV_PROCESS_PIPE_FROM;
    if (error != nullptr) chosen |= KIV_PROCESS_PIPE_ERROR;
    else if (output != nullptr) chosen |= flags & KIV_PROCESS_ERROR_TO_FROM;
    return chosen;
}

void closeInput(void *owner) { kiv_process_closeTo(static_cast<kiv_process *>(owner)); }

// The caller's capture for a direction the host reads: output for From,
// error for Error.
kiv_process_capture *captureOf(const kiv::core::Direction *d, kiv_process_capture *output,
                               kiv_process_capture *error) {
    return d == &kiv::core::kFrom ? output : d == &kiv::core::kError ? error : nullptr;
}

// Most runs capture nothing on one output or both (a child's standard
// error above all): an empty capture's zero byte comes from blocks kept for
// it, not from the heap, while a host holds few of them at a time.
KeptBlocks<16, 64> emptyCaptures;

// What a capture held: a block kept for an empty one, or the heap's.
void freeCaptured(char *data) { emptyCaptures.giveBack(data); }

// A capture gets what was read, with its zero byte; the caller's own.
bool handOver(Inflow *inflow, kiv_process_capture *capture) {
    if (capture == nullptr) return true;
    if (inflow->data == nullptr) {
        inflow->data = static_cast<char *>(emptyCaptures.take());
        if (inflow->data == nullptr) return false;
        inflow->data[0] = '\0';
    } else if (!finishOutput(inflow)) {
        return false;
    }
    capture->data = inflow->data;
    capture->size = inflow->size;
    inflow->data = nullptr;
    return true;
}

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_run(kiv_process *p, int flags, const void *input, size_t inputSize,
                                                int milliseconds, kiv_process_capture *output,
                                                kiv_process_capture *error) {
    empty(output);
    empty(error);
    if (p == nullptr || __atomic_load_n(&p->alive, __ATOMIC_ACQUIRE) == 1 ||
        (input == nullptr && inputSize > 0) || (error != nullptr && (flags & KIV_PROCESS_ERROR_TO_FROM) != 0)) {
        // Refused as a start would refuse it, and said so where a host asks
        // why a start failed.
        if (p != nullptr) __atomic_store_n(&p->startError, EINVAL, __ATOMIC_RELAXED);
        errno = EINVAL;
        return -1;
    }
    // The limit counts from the call: a start may take long (a program looked
    // for along a long PATH, starts of other threads ahead of it), and it
    // cannot be broken off. One that ends after the limit leaves the
    // exchange no time: its child is ended at once.
    const Deadline deadline(milliseconds);
    if (!kiv_process_start(p, startFlags(p, flags, input, output, error))) return -1;
    const bool binary = (p->flags & KIV_PROCESS_BINARY) != 0;
    Outflow in;
    in.fd = p->toFd;
    in.binary = binary;
    in.closer = InputCloser{closeInput, p};
    in.data = static_cast<const char *>(input);
    in.size = input != nullptr ? inputSize : 0;
    // The record's directions are the run's own from its start to its end:
    // no other call may use the record meanwhile, as for a start.
    Inflow flows[kiv::core::kDirectionCount];
    kiv_process_capture *captures[kiv::core::kDirectionCount] = {};
    Inflow *outputs[kiv::core::kDirectionCount];
    int outputCount = 0;
    for (std::size_t i = 0; i < kiv::core::kDirectionCount; ++i) {
        const kiv::core::Direction *d = kiv::core::kDirections[i];
        if (!d->hostReads) continue;
        captures[i] = captureOf(d, output, error);
        flows[i].fd = captures[i] != nullptr ? p->*(d->fd) : 0;
        flows[i].binary = binary;
        outputs[outputCount++] = &flows[i];
    }
    const Exchanged exchanged = exchangeWithChild(&in, outputs, outputCount, p->process, deadline.left());
    int result = 1;
    if (exchanged == Exchanged::Ended) {
        // The end that the exchange saw, with its code: one look, as a
        // query makes it (a wait would look twice).
        kiv_process_isAlive(p);
    } else {
        // The whole group with KIV_PROCESS_OWN_GROUP, also when the child
        // itself had ended and only a background process held the pipes.
        kiv_process_stop(p, KIV_PROCESS_STOP_TERMINATE);
        result = exchanged == Exchanged::TimeUp ? 0 : -1;
    }
    kiv::core::closeDirections(p);
    bool handed = result >= 0;
    for (std::size_t i = 0; i < kiv::core::kDirectionCount && handed; ++i) handed = handOver(&flows[i], captures[i]);
    if (handed) return result;
    // What was read, and a capture handed over before another failed.
    for (std::size_t i = 0; i < kiv::core::kDirectionCount; ++i) {
        freeCaptured(flows[i].data);
        if (captures[i] == nullptr) continue;
        freeCaptured(captures[i]->data);
        empty(captures[i]);
    }
    errno = ENOMEM;
    return -1;
}

extern "C" void KIV_PROCESS_CALL kiv_process_freeCapture(kiv_process_capture *capture) {
    if (capture == nullptr) return;
    freeCaptured(capture->data);
    empty(capture);
}
