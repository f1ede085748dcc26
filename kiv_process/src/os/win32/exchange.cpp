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

}  // namespace

Exchanged exchangeWithChild(Outflow *input, Inflow *const outputs[], int outputCount, void *process,
                            int milliseconds) {
    const Deadline deadline(milliseconds);
    if (outputCount > kMostOutputs) outputCount = kMostOutputs;
    Pump writer;
    writer.input = input;
    Pump readers[kMostOutputs];
    const auto endInput = [&] {
        endPump(&writer);
        closeInput(input);
    };
    Exchanged result = Exchanged::Ended;
    bool started = input->fd <= 0 || input->done == input->size || startPump(&writer, pumpInput);
    for (int i = 0; i < outputCount && started; ++i) {
        readers[i].output = outputs[i];
        readers[i].finished = outputs[i]->fd <= 0;
        if (!readers[i].finished) started = startPump(&readers[i], pumpOutput);
    }
    if (!started) result = Exchanged::NoMemory;
    bool ended = false;
    while (started) {
        if (writer.thread != nullptr && WaitForSingleObject(writer.thread, 0) == WAIT_OBJECT_0) endInput();
        else if (writer.thread == nullptr && input->done == input->size) endInput();
        HANDLE objects[kMostOutputs + 2];
        Pump *pumps[kMostOutputs + 2];
        DWORD count = 0;
        for (int i = 0; i < outputCount; ++i) {
            if (readers[i].finished) continue;
            pumps[count] = &readers[i];
            objects[count++] = readers[i].thread;
        }
        if (ended && count == 0) break;
        if (writer.thread != nullptr) {
            pumps[count] = &writer;
            objects[count++] = writer.thread;
        }
        if (!ended) {
            pumps[count] = nullptr;
            objects[count++] = process;
        }
        const int left = deadline.left();
        if (left == 0) {
            result = Exchanged::TimeUp;
            break;
        }
        const DWORD waited = WaitForMultipleObjects(count, objects, FALSE, left < 0 ? INFINITE : static_cast<DWORD>(left));
        if (waited == WAIT_TIMEOUT) continue;
        if (waited >= WAIT_OBJECT_0 + count) {
            result = Exchanged::NoMemory;  // a wait that fails: out of resources
            break;
        }
        Pump *pump = pumps[waited - WAIT_OBJECT_0];
        if (pump == nullptr) {
            ended = true;
            endInput();
        } else if (pump != &writer) {
            endPump(pump);
            if (pump->noMemory.load()) {
                result = Exchanged::NoMemory;
                break;
            }
        }
    }
    endPump(&writer);
    for (int i = 0; i < outputCount; ++i) endPump(&readers[i]);
    if (result == Exchanged::Ended) endInput();
    return result;
}

}  // namespace kiv::os
