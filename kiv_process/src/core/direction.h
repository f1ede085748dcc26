// The directions of a record: To (the child's standard input), From (its
// standard output) and Error (its standard error). They differ only in the
// record fields they live in, the start flag that makes them, which of the
// child's standard handles their pipe becomes, and which way the bytes go;
// the start, the gate, text mode, the wake on close and the getters are the
// same code for each, driven by this table.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kiv_process.h"
#include "os/os.h"

namespace kiv::core {

// The standard handles by the platform's names, which one platform defines
// as macros and the other as constants of the os layer.
using namespace kiv::os;

struct Direction {
    int startFlag;                   // the start flag that asks for it
    DWORD standardHandle;            // the child's standard handle its pipe becomes
    bool hostReads;                  // the host reads (From, Error) or writes (To)
    void *kiv_process::*handle;      // the host's end of the pipe
    int kiv_process::*fd;            // the descriptor over it; 0 means none
    FILE *kiv_process::*file;        // the stream over the descriptor
    int kiv_process::*use;           // its gate (use_gate.h)
};

inline constexpr Direction kTo{KIV_PROCESS_PIPE_TO, STD_INPUT_HANDLE, false, &kiv_process::toHandle,
                               &kiv_process::toFd, &kiv_process::toFile, &kiv_process::toUse};
inline constexpr Direction kFrom{KIV_PROCESS_PIPE_FROM, STD_OUTPUT_HANDLE, true,
                                 &kiv_process::fromHandle, &kiv_process::fromFd, &kiv_process::fromFile,
                                 &kiv_process::fromUse};
inline constexpr Direction kError{KIV_PROCESS_PIPE_ERROR, STD_ERROR_HANDLE, true,
                                  &kiv_process::errorHandle, &kiv_process::errorFd, &kiv_process::errorFile,
                                  &kiv_process::errorUse};

// In the order the start makes them and a stop closes them: To first, so
// that a child waiting for the end of its input gets it before anything else.
inline constexpr const Direction *kDirections[] = {&kTo, &kFrom, &kError};
inline constexpr std::size_t kDirectionCount = sizeof kDirections / sizeof kDirections[0];

// Closes one direction as kiv_process_closeFrom and the others promise; and
// every direction of the record, in the table's order.
void closeDirection(kiv_process *p, const Direction &d);
void closeDirections(kiv_process *p);

}  // namespace kiv::core
