// The growing block that a run's output is read into (inflow.cpp), which
// both layers' runs share.
#pragma once

#include <cstddef>

namespace kiv::os {

// An output of a run (From or Error), read to its end into a block of the
// library's heap that grows as needed; data[size] is always a zero byte once
// data is made.
struct Inflow {
    int fd = 0;  // 0: none, or at its end
    bool binary = false;  // else text mode: CR LF arrives as LF, 0x1A ends the data
    char *data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// Grows an output so that at least room bytes fit after its data and the
// zero byte behind them; false when no memory is left (the data stays).
bool makeRoom(Inflow *output, std::size_t room);

// The output's zero byte, made now if nothing was read; false without memory.
bool finishOutput(Inflow *output);

}  // namespace kiv::os
