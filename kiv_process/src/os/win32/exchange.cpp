// Running a child to its end on Windows. An anonymous pipe can neither be
// waited on nor asked for room, so each pipe of the run gets a thread that
// lives only inside the call and makes the runtime's blocking transfers
// (text mode and all); the calling thread waits for the child, those
// threads and the time limit at once. A transfer that must stop (the limit
// passed, the child ended with input unread) is cancelled in its thread,
// which works whoever else holds the pipe.
#include <atomic>
#include <climits>

#include "base/deadline.h"
#include "os/exchange.h"
#include "win32_os.h"

namespace kiv::os {
namespace {

constexpr int kMostOutputs = 4;
// A read is offered at least this much room: a pipe holds 4 KiB or more.
constexpr std::size_t kReadRoom = 64 * 1024;
// Input goes into the pipe this much at a time, so that a cancelled write
// has moved all of its chunks but the last.
constexpr std::size_t kWriteChunk = 64 * 1024;

struct Pump {
    HANDLE thread = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> noMemory{false};
    bool finished = false;  // its thread has ended and been waited for
    Outflow *input = nullptr;
    Inflow *output = nullptr;
};

DWORD WINAPI pumpInput(void *argument) {
    Pump *pump = static_cast<Pump *>(argument);
    Outflow *in = pump->input;
    while (!pump->stop.load() && in->done < in->size) {
        const std::size_t left = in->size - in->done;
        const int put = ::_write(in->fd, in->data + in->done, static_cast<unsigned>(left < kWriteChunk ? left : kWriteChunk));
        if (put <= 0) break;  // the child's end is gone, or the write was cancelled
        in->done += static_cast<std::size_t>(put);
    }
    return 0;
}

// After the runtime's read has said 0 (the end, or a 0x1A that ends the
// data in text mode) the pipe is read on and dropped to its end, so that a
// child writing past a 0x1A is never blocked on a full pipe.
void dropTheRest(Pump *pump) {
    const HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(pump->output->fd));
    char dropped[4096];
    DWORD got = 0;
    while (!pump->stop.load() && ReadFile(pipe, dropped, sizeof dropped, &got, nullptr) && got > 0) {
    }
}

DWORD WINAPI pumpOutput(void *argument) {
    Pump *pump = static_cast<Pump *>(argument);
    Inflow *out = pump->output;
    while (!pump->stop.load()) {
        if (!makeRoom(out, kReadRoom)) {
            pump->noMemory.store(true);
            break;
        }
        const std::size_t room = out->capacity - out->size - 1;
        const int got = kiv::os::_read(out->fd, out->data + out->size, static_cast<unsigned>(room < INT_MAX ? room : INT_MAX));
        if (got < 0) break;  // a failed or cancelled read
        if (got == 0) {
            dropTheRest(pump);
            break;
        }
        out->size += static_cast<std::size_t>(got);
        out->data[out->size] = '\0';
    }
    return 0;
}

bool startPump(Pump *pump, LPTHREAD_START_ROUTINE body) {
    pump->thread = CreateThread(nullptr, 0, body, pump, 0, nullptr);
    return pump->thread != nullptr;
}

// Ends the pump's thread: asks it to stop, and cancels the transfer it may
// be waiting in (again, should it have begun a new one meanwhile).
void endPump(Pump *pump) {
    if (pump->thread == nullptr) return;
    pump->stop.store(true);
    while (WaitForSingleObject(pump->thread, 0) == WAIT_TIMEOUT) {
        CancelSynchronousIo(pump->thread);
        WaitForSingleObject(pump->thread, 1);
    }
    CloseHandle(pump->thread);
    pump->thread = nullptr;
    pump->finished = true;
}

// The run's loop, phase by phase as on Linux, over the pumps' threads: feed
// the input (close it once its writer is done), wait for the child, a pump
// or the limit, then note the child's end or an output's; until the child
// and every output have ended, or the time is up.
class Exchange {
public:
    Exchange(Outflow *input, Inflow *const outputs[], int outputCount, void *process)
        : input_(input), process_(process) {
        writer_.input = input;
        outputCount_ = outputCount < kMostOutputs ? outputCount : kMostOutputs;
        for (int i = 0; i < outputCount_; ++i) readers_[i].output = outputs[i];
    }

    Exchanged run(const Deadline &deadline) {
        Exchanged result = startPumps() ? Exchanged::Ended : Exchanged::NoMemory;
        while (result == Exchanged::Ended) {
            feedInput();
            if (over()) break;
            const Waited waited = wait(deadline);
            if (waited == Waited::TimeUp)
                result = Exchanged::TimeUp;
            else if (waited == Waited::Failed)
                result = Exchanged::NoMemory;
            else if (waited == Waited::Nothing)
                continue;
            else if (woke_ == nullptr)
                noteChildEnd();
            else if (woke_ != &writer_ && !noteOutputEnd(woke_))
                result = Exchanged::NoMemory;
        }
        endPump(&writer_);
        for (int i = 0; i < outputCount_; ++i) endPump(&readers_[i]);
        if (result == Exchanged::Ended) endInput();
        return result;
    }

private:
    enum class Waited { Some, Nothing, TimeUp, Failed };

    // A thread for the input while it has bytes to go, and one for each open
    // output; false when one cannot be had.
    bool startPumps() {
        if (input_->fd > 0 && input_->done != input_->size && !startPump(&writer_, pumpInput)) return false;
        for (int i = 0; i < outputCount_; ++i) {
            readers_[i].finished = readers_[i].output->fd <= 0;
            if (!readers_[i].finished && !startPump(&readers_[i], pumpOutput)) return false;
        }
        return true;
    }

    void endInput() {
        endPump(&writer_);
        closeInput(input_);
    }

    // The input is closed once its writer is done: all in, or its pipe gone.
    void feedInput() {
        if (writer_.thread != nullptr ? WaitForSingleObject(writer_.thread, 0) == WAIT_OBJECT_0
                                      : input_->done == input_->size)
            endInput();
    }

    bool over() const {
        if (!ended_) return false;
        for (int i = 0; i < outputCount_; ++i)
            if (!readers_[i].finished) return false;
        return true;
    }

    // Waits for the outputs' pumps, the input's, and the child while it
    // runs; woke_ is the pump whose thread ended, null for the child.
    Waited wait(const Deadline &deadline) {
        DWORD count = 0;
        for (int i = 0; i < outputCount_; ++i) {
            if (readers_[i].finished) continue;
            pumps_[count] = &readers_[i];
            objects_[count++] = readers_[i].thread;
        }
        if (writer_.thread != nullptr) {
            pumps_[count] = &writer_;
            objects_[count++] = writer_.thread;
        }
        if (!ended_) {
            pumps_[count] = nullptr;
            objects_[count++] = process_;
        }
        const int left = deadline.left();
        if (left == 0) return Waited::TimeUp;
        const DWORD waited =
            WaitForMultipleObjects(count, objects_, FALSE, left < 0 ? INFINITE : static_cast<DWORD>(left));
        if (waited == WAIT_TIMEOUT) return Waited::Nothing;
        if (waited >= WAIT_OBJECT_0 + count) return Waited::Failed;  // a wait that fails: out of resources
        woke_ = pumps_[waited - WAIT_OBJECT_0];
        return Waited::Some;
    }

    void noteChildEnd() {
        ended_ = true;
        endInput();
    }

    // An output's pump has ended: the output is read to its end, or could not
    // grow (false).
    bool noteOutputEnd(Pump *pump) {
        endPump(pump);
        return !pump->noMemory.load();
    }

    Outflow *input_;
    void *process_;
    Pump writer_;
    Pump readers_[kMostOutputs];
    int outputCount_ = 0;
    bool ended_ = false;
    HANDLE objects_[kMostOutputs + 2];
    Pump *pumps_[kMostOutputs + 2];
    Pump *woke_ = nullptr;
};

}  // namespace

Exchanged exchangeWithChild(Outflow *input, Inflow *const outputs[], int outputCount, void *process, int milliseconds) {
    const Deadline deadline(milliseconds);
    Exchange exchange(input, outputs, outputCount, process);
    return exchange.run(deadline);
}

}  // namespace kiv::os
