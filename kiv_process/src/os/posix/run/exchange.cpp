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
#include "posix_os.h"
#include "text/sigpipe_shield.h"
#include "text/text_codec.h"
#include "text/text_reader.h"

namespace kiv::os::posix {
namespace {

// A read is offered at least this much room: a pipe holds 64 KiB by default.
constexpr std::size_t kReadRoom = 64 * 1024;
// A read of an output whose block is still small, on the stack.
constexpr std::size_t kSmallRead = 4096;
// Reads in a row from one pipe that keeps filling, before the next poll.
constexpr int kMostReadsInARow = 16;
// A pipe's capacity when the system does not say.
constexpr std::size_t kDefaultPipe = 64 * 1024;
// The most that follows are polled: the input, the outputs, the child's end.
constexpr int kMostOutputs = 4;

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
        : input_(input), shield_(shield), binary_(input->binary) {}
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

ReadStep stepOf(ssize_t n, std::size_t room) {
    if (n < 0 && errno == EAGAIN) return ReadStep::Empty;
    if (n <= 0) return ReadStep::End;  // a failed read counts as the end
    return static_cast<std::size_t>(n) == room ? ReadStep::Full : ReadStep::Some;
}

// After a 0x1A the rest is read and dropped, so that a child that writes on
// is never blocked on a full pipe.
ReadStep dropOutput(int fd) {
    char dropped[4096];
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd, dropped, sizeof dropped); });
    const ReadStep step = stepOf(n, sizeof dropped);
    return step == ReadStep::Full ? ReadStep::Some : step;
}

// The got bytes just read to at, the end of the output's data, delivered.
ReadStep took(Inflow *out, TextReader *text, char *at, std::size_t got, ReadStep step) {
    out->size += text == nullptr ? got : text->take(out->size > 0 ? at - 1 : nullptr, at, got);
    out->data[out->size] = '\0';
    return step;
}

// Most children write little or nothing: until an output has needed a
// block of a pipe's size, its reads go to the stack, and its block is made
// (or grown) only for bytes that came, so that an empty output costs no
// block made and freed, and a short one no block of a pipe's size. A read
// that fills the stack's room makes the full block, which later reads fill
// directly.
ReadStep readSmall(Inflow *out, TextReader *text) {
    char bytes[kSmallRead];
    const ssize_t n = retryOnInterrupt([&] { return ::read(out->fd, bytes, sizeof bytes); });
    const ReadStep step = stepOf(n, sizeof bytes);
    if (step == ReadStep::Empty || step == ReadStep::End) return step;
    const std::size_t got = static_cast<std::size_t>(n);
    if (!makeRoom(out, step == ReadStep::Full ? kReadRoom : got)) return ReadStep::NoMemory;
    char *const at = out->data + out->size;
    std::memcpy(at, bytes, got);
    return took(out, text, at, got, step);
}

// Whatever a pipe that is readable has, through text (null: binary). A CR
// that ends a read is kept undecided until the next read, so that this never
// waits for a byte (the descriptor's own read would).
ReadStep readOutput(Inflow *out, TextReader *text) {
    if (text != nullptr && text->ended()) return dropOutput(out->fd);
    if (out->capacity <= kReadRoom) return readSmall(out, text);
    if (!makeRoom(out, kReadRoom)) return ReadStep::NoMemory;
    char *const at = out->data + out->size;
    const std::size_t room = out->capacity - out->size - 1;
    const ssize_t n = retryOnInterrupt([&] { return ::read(out->fd, at, room); });
    const ReadStep step = stepOf(n, room);
    if (step == ReadStep::Empty || step == ReadStep::End) return step;
    return took(out, text, at, static_cast<std::size_t>(n), step);
}

// The run's loop, phase by phase: wait for any pipe or the child's end, note
// the end, feed the input, drain the outputs; until the child and every
// output have ended, or the time is up.
class Exchange {
public:
    Exchange(Outflow *input, Inflow *const outputs[], int outputCount, void *process)
        : input_(input), writer_(input, shield_), process_(process), endFd_(processEndFd(process)) {
        // An output without a descriptor takes no part: the loops below
        // never look at it.
        for (int i = 0; i < outputCount && outputCount_ < kMostOutputs; ++i)
            if (outputs[i]->fd > 0) outputs_[outputCount_++] = outputs[i];
    }

    Exchanged run(const Deadline &deadline) {
        if (input_->fd > 0 && writer_.finished()) closeInput(input_);
        for (;;) {
            if (over()) {
                closeInput(input_);
                return Exchanged::Ended;
            }
            const Waited waited = wait(deadline);
            if (waited == Waited::TimeUp) return Exchanged::TimeUp;
            if (waited == Waited::Failed) return Exchanged::NoMemory;
            if (waited == Waited::Nothing) continue;
            noteChildEnd();
            if (!feedInput() || !drainOutputs()) return Exchanged::NoMemory;
        }
    }

private:
    enum class Waited { Some, Nothing, TimeUp, Failed };

    bool over() const {
        if (!ended_) return false;
        for (int i = 0; i < outputCount_; ++i)
            if (outputs_[i]->fd > 0) return false;
        return true;
    }

    // Polls what is still open: the outputs, the input while it has room to
    // take, and the child's end. Without a descriptor for the end the child
    // is asked every few milliseconds.
    Waited wait(const Deadline &deadline) {
        count_ = 0;
        for (int i = 0; i < outputCount_; ++i) {
            if (outputs_[i]->fd <= 0) continue;
            outputAt_[count_] = i;
            fds_[count_++] = {outputs_[i]->fd, POLLIN, 0};
        }
        inputSlot_ = count_;
        if (input_->fd > 0) fds_[count_++] = {input_->fd, POLLOUT, 0};
        endSlot_ = count_;
        if (!ended_ && endFd_ >= 0) fds_[count_++] = {endFd_, POLLIN, 0};
        int timeout = deadline.left();
        if (timeout == 0) return Waited::TimeUp;
        const bool askForEnd = !ended_ && endFd_ < 0;
        if (askForEnd && (timeout < 0 || timeout > kEndLookupMs)) timeout = kEndLookupMs;
        const int polled = poll(fds_, count_, timeout);
        if (polled < 0 && errno != EINTR) return Waited::Failed;  // poll fails only for want of memory
        return polled > 0 || askForEnd ? Waited::Some : Waited::Nothing;
    }

    void noteChildEnd() {
        if (ended_ || (endFd_ >= 0 && fds_[endSlot_].revents == 0)) return;
        DWORD code = STILL_ACTIVE;
        ended_ = !GetExitCodeProcess(process_, &code) || code != STILL_ACTIVE;
        if (ended_) closeInput(input_);
    }

    bool feedInput() {
        if (input_->fd <= 0 || fds_[inputSlot_].revents == 0) return true;
        const InputWriter::Step step = writer_.write();
        if (step == InputWriter::Step::Finished) closeInput(input_);
        return step != InputWriter::Step::NoMemory;
    }

    // Each readable output, bounded, so that a child that writes without end
    // cannot keep the loop from its other pipes and from the limit.
    bool drainOutputs() {
        const bool alone = inputSlot_ == 1 && input_->fd <= 0;
        for (nfds_t slot = 0; slot < inputSlot_; ++slot) {
            if (fds_[slot].revents == 0) continue;
            const int i = outputAt_[slot];
            Inflow *out = outputs_[i];
            TextReader *text = out->binary ? nullptr : &text_[i];
            ReadStep step;
            int reads = 0;
            do {
                step = readOutput(out, text);
            } while ((step == ReadStep::Full || (step == ReadStep::Some && alone)) && ++reads < kMostReadsInARow);
            if (step == ReadStep::NoMemory) return false;
            if (step == ReadStep::End) out->fd = 0;
        }
        return true;
    }

    Outflow *input_;
    // A child that ends without reading its input must not end the host.
    std::optional<SigpipeShield> shield_;
    InputWriter writer_;
    Inflow *outputs_[kMostOutputs] = {};
    TextReader text_[kMostOutputs];
    int outputCount_ = 0;
    void *process_;
    int endFd_;
    bool ended_ = false;
    pollfd fds_[kMostOutputs + 2];
    int outputAt_[kMostOutputs + 2];
    nfds_t count_ = 0;
    nfds_t inputSlot_ = 0;
    nfds_t endSlot_ = 0;
};

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

Exchanged exchangeWithChild(Outflow *input, Inflow *const outputs[], int outputCount, void *process,
                            int milliseconds) {
    const Deadline deadline(milliseconds);
    posix::Exchange exchange(input, outputs, outputCount, process);
    return exchange.run(deadline);
}

}  // namespace kiv::os
