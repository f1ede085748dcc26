// Running a child to its end in the calling thread: one poll over the pipes
// and the child's pidfd moves whatever can move, so that no order of the
// child's reads and writes can leave both sides waiting on each other.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "base/deadline.h"
#include "end/child_liveness.h"
#include "end/process_end.h"
#include "fd_util.h"
#include "os/exchange.h"
#include "text/descriptor.h"
#include "text/sigpipe_shield.h"
#include "text/text_codec.h"
#include "text/text_reader.h"

namespace kiv::os::posix {
namespace {

// A read is offered at least this much room: a pipe holds 64 KiB by default.
constexpr std::size_t kReadRoom = 64 * 1024;
// Reads in a row from one pipe that keeps filling, before the next poll.
constexpr int kMostReadsInARow = 16;
// A pipe's capacity when the system does not say.
constexpr std::size_t kDefaultPipe = 64 * 1024;
// The most that follows are polled: the input, the outputs, the child's end.
constexpr int kMostOutputs = 4;

bool isBinary(int fd) {
    const Descriptor *d = descriptorSlot(fd, false);
    return d != nullptr && d->binary;
}

// The input on its way into the pipe. In text mode it goes through a buffer
// of expanded bytes (heap, made by the first write), kept at least a pipe's
// worth ahead of the pipe, so that each write offers as much as the pipe
// takes, as a raw write of the whole rest does: an expansion made a chunk at
// a time and written on its own costs a write for each chunk. Each piece is
// expanded right before it goes, while the caller's bytes and the expansion
// are still in the cache.
class InputWriter {
public:
    InputWriter(Outflow *input, std::optional<SigpipeShield> &shield)
        : input_(input), shield_(shield), binary_(input->fd > 0 && isBinary(input->fd)) {}
    ~InputWriter() { heapFree(buffer_); }
    InputWriter(const InputWriter &) = delete;
    InputWriter &operator=(const InputWriter &) = delete;

    bool finished() const { return binary_ ? input_->done == input_->size : taken_ == input_->size && at_ == filled_; }

    enum class Step { More, Finished, NoMemory };

    // Writes until the pipe is full; Finished once everything is in or the
    // child's end of the pipe is closed.
    Step write() {
        if (binary_) {
            if (input_->done == input_->size) return Step::Finished;
            const Step step = put(input_->data + input_->done, input_->size - input_->done);
            return step != Step::More || input_->done == input_->size ? Step::Finished : Step::More;
        }
        for (;;) {
            if (filled_ - at_ < piece_ && taken_ < input_->size && !expandMore()) return Step::NoMemory;
            if (at_ == filled_) return Step::Finished;
            const std::size_t before = at_;
            const Step step = put(buffer_ + at_, filled_ - at_);
            if (step != Step::More) return step;
            // Every caller's byte taken so far is in the pipe once the
            // buffer is: done never counts a byte whose expansion is not.
            if (at_ == filled_) input_->done = taken_;
            if (at_ == before || at_ < filled_) return Step::More;  // the pipe is full
        }
    }

private:
    // Tops the expanded bytes up to a pipe's worth or more. The buffer holds
    // several pipes, so that what is left over moves to its start only now
    // and then, never more than a pipe's worth.
    bool expandMore() {
        if (buffer_ == nullptr) {
            const int pipe = fcntl(input_->fd, F_GETPIPE_SZ);
            piece_ = pipe > 0 ? static_cast<std::size_t>(pipe) : kDefaultPipe;
            capacity_ = 8 * piece_;
            if ((buffer_ = static_cast<char *>(heapAllocate(capacity_))) == nullptr) return false;
        }
        if (capacity_ - filled_ < 2 * piece_) {
            std::memmove(buffer_, buffer_ + at_, filled_ - at_);
            filled_ -= at_;
            at_ = 0;
        }
        std::size_t made = 0;
        taken_ += text_codec::expand(input_->data + taken_, input_->size - taken_, buffer_ + filled_, 2 * piece_,
                                     &made);
        filled_ += made;
        return true;
    }

    // One write of what fits; More also when the pipe is full.
    Step put(const char *bytes, std::size_t size) {
        // Only a write raises SIGPIPE: a run without input (most) never
        // touches the signal mask, and one with input keeps it blocked from
        // its first write to the end of the exchange.
        if (!shield_) shield_.emplace();
        const ssize_t n = retryOnInterrupt([&] { return ::write(input_->fd, bytes, size); });
        if (n >= 0) {
            if (binary_) input_->done += static_cast<std::size_t>(n);
            else at_ += static_cast<std::size_t>(n);
            return Step::More;
        }
        if (errno == EAGAIN) return Step::More;
        if (errno == EPIPE) shield_->noteBrokenPipe();
        return Step::Finished;  // the child's end is gone: the rest is dropped
    }

    Outflow *input_;
    std::optional<SigpipeShield> &shield_;
    bool binary_;
    char *buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t piece_ = kDefaultPipe;  // the pipe's capacity, once the buffer is made
    std::size_t at_ = 0;                // [at_, filled_): expanded, not yet in the pipe
    std::size_t filled_ = 0;
    std::size_t taken_ = 0;             // the caller's bytes expanded so far
};

// Full: the read took all the room it offered (at least a pipe's worth), so
// the pipe may hold more at once. Some: it took less, which emptied the
// pipe; Empty: it found nothing. Reading again before the next poll pays
// after a full read; after any other only when that pipe is all there is to
// wait for (then a read that finds it empty costs what the poll it saves
// would, as in a raw loop that reads until the pipe is empty).
enum class ReadStep { Empty, Some, Full, End, NoMemory };

// Whatever a pipe that is readable has, through text (null: binary). A CR
// that ends a read is kept undecided until the next read, so that this never
// waits for a byte (the descriptor's own read would). After a 0x1A what
// follows is read and dropped, so that the child is never blocked on a full
// pipe.
ReadStep readOutput(Inflow *out, TextReader *text) {
    if (text != nullptr && text->ended()) {
        char dropped[4096];
        const ssize_t n = retryOnInterrupt([&] { return ::read(out->fd, dropped, sizeof dropped); });
        if (n < 0 && errno == EAGAIN) return ReadStep::Empty;
        return n > 0 ? ReadStep::Some : ReadStep::End;
    }
    if (!makeRoom(out, kReadRoom)) return ReadStep::NoMemory;
    char *const at = out->data + out->size;
    const std::size_t room = out->capacity - out->size - 1;
    const ssize_t n = retryOnInterrupt([&] { return ::read(out->fd, at, room); });
    if (n < 0 && errno == EAGAIN) return ReadStep::Empty;
    if (n <= 0) return ReadStep::End;  // a failed read counts as the end
    const std::size_t got = static_cast<std::size_t>(n);
    const ReadStep step = got == room ? ReadStep::Full : ReadStep::Some;
    out->size += text == nullptr ? got : text->take(out->size > 0 ? at - 1 : nullptr, at, got);
    out->data[out->size] = '\0';
    return step;
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

Exchanged exchangeWithChild(Outflow *input, InputCloser closer, Inflow *const outputs[], int outputCount,
                            void *process, int milliseconds) {
    using namespace posix;
    const Deadline deadline(milliseconds);
    // A child that ends without reading its input must not end the host.
    std::optional<SigpipeShield> shield;
    InputWriter writer(input, shield);
    const auto closeInput = [&] {
        if (input->fd <= 0) return;
        input->fd = 0;
        closer.close(closer.owner);
    };
    if (input->fd > 0 && writer.finished()) closeInput();
    bool binary[kMostOutputs];
    TextReader text[kMostOutputs];
    for (int i = 0; i < outputCount && i < kMostOutputs; ++i)
        binary[i] = outputs[i]->fd > 0 && isBinary(outputs[i]->fd);
    const int endFd = processEndFd(process);
    bool ended = false;
    for (;;) {
        pollfd fds[kMostOutputs + 2];
        int outputAt[kMostOutputs + 2];
        nfds_t count = 0;
        int open = 0;
        for (int i = 0; i < outputCount && i < kMostOutputs; ++i) {
            if (outputs[i]->fd <= 0) continue;
            ++open;
            outputAt[count] = i;
            fds[count++] = {outputs[i]->fd, POLLIN, 0};
        }
        if (ended && open == 0) {
            closeInput();
            return Exchanged::Ended;
        }
        const nfds_t inputSlot = count;
        if (input->fd > 0) fds[count++] = {input->fd, POLLOUT, 0};
        const nfds_t endSlot = count;
        if (!ended && endFd >= 0) fds[count++] = {endFd, POLLIN, 0};
        int timeout = deadline.left();
        if (timeout == 0) return Exchanged::TimeUp;
        if (!ended && endFd < 0 && (timeout < 0 || timeout > kEndLookupMs)) timeout = kEndLookupMs;
        const int polled = poll(fds, count, timeout);
        if (polled < 0 && errno != EINTR) return Exchanged::NoMemory;  // poll fails only for want of memory
        if (polled <= 0 && !(endFd < 0 && !ended)) continue;
        if (!ended && (endFd < 0 || fds[endSlot].revents != 0)) {
            DWORD code = STILL_ACTIVE;
            ended = !GetExitCodeProcess(process, &code) || code != STILL_ACTIVE;
            // What the child did not read is dropped: nothing reads it now
            // but a background process, and the run does not wait for that.
            if (ended) closeInput();
        }
        if (input->fd > 0 && fds[inputSlot].revents != 0) {
            const InputWriter::Step step = writer.write();
            if (step == InputWriter::Step::NoMemory) return Exchanged::NoMemory;
            if (step == InputWriter::Step::Finished) closeInput();
        }
        const bool alone = inputSlot == 1 && input->fd <= 0;
        for (nfds_t slot = 0; slot < inputSlot; ++slot) {
            if (fds[slot].revents == 0) continue;
            Inflow *out = outputs[outputAt[slot]];
            // Bounded, so that a child that writes without end cannot keep
            // the loop from its other pipes and from the limit.
            ReadStep step;
            int reads = 0;
            do {
                step = readOutput(out, binary[outputAt[slot]] ? nullptr : &text[outputAt[slot]]);
            } while ((step == ReadStep::Full || (step == ReadStep::Some && alone)) && ++reads < kMostReadsInARow);
            if (step == ReadStep::NoMemory) return Exchanged::NoMemory;
            if (step == ReadStep::End) out->fd = 0;
        }
    }
}

}  // namespace kiv::os
