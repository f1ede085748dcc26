// The growing block that a run's output is read into.
#include "os/inflow.h"

#include "base/memory.h"

namespace kiv::os {
namespace {
// The first block: small outputs (most runs) cost one small allocation.
constexpr std::size_t kFirstCapacity = 4096;
}  // namespace

bool makeRoom(Inflow *output, std::size_t room) {
    // One byte more than the data always, for the zero byte behind it.
    if (output->capacity - output->size > room) return true;
    std::size_t capacity = output->capacity < kFirstCapacity ? kFirstCapacity : output->capacity;
    while (capacity - output->size <= room) {
        if (capacity > static_cast<std::size_t>(-1) / 2) return false;
        // Doubling keeps the copies of a large output to about its size; the
        // allocator moves large blocks by remapping pages, not copying.
        capacity *= 2;
    }
    char *grown = static_cast<char *>(heapReallocate(output->data, capacity));
    if (grown == nullptr) return false;
    output->data = grown;
    output->capacity = capacity;
    output->data[output->size] = '\0';
    return true;
}

bool finishOutput(Inflow *output) {
    if (output->data == nullptr && !makeRoom(output, 0)) return false;
    output->data[output->size] = '\0';
    return true;
}

}  // namespace kiv::os
