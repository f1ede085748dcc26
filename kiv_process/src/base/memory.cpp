#include "base/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv::os {
namespace {
std::atomic<long> countdown{0};
std::atomic<long> made{0};
std::atomic<long> live{0};

bool allocationMayProceed() {
    made.fetch_add(1, std::memory_order_relaxed);
    long left = countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left != 1;
    }
    return true;
}
}  // namespace

void *heapAllocate(std::size_t size) {
    void *block = allocationMayProceed() ? std::malloc(size) : nullptr;
    // A failure made by the test seam reads as the runtime's own: callers
    // that report why a call failed find ENOMEM.
    if (block == nullptr) errno = ENOMEM;
    else live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

char *heapDuplicate(const char *text) {
    const std::size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(heapAllocate(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

char *heapStringBlock(const char *const *strings) {
    std::size_t size = 2;
    for (const char *const *s = strings; s != nullptr && *s != nullptr; ++s) size += std::strlen(*s) + 1;
    char *block = static_cast<char *>(heapAllocate(size));
    if (block == nullptr) return nullptr;
    char *end = block;
    for (const char *const *s = strings; s != nullptr && *s != nullptr; ++s) {
        // An empty string would read as the block's end, and every string
        // after it would be lost (execve lets a host's environment hold one).
        if (**s == '\0') continue;
        const std::size_t length = std::strlen(*s) + 1;
        std::memcpy(end, *s, length);
        end += length;
    }
    end[0] = '\0';
    end[1] = '\0';
    return block;
}

void heapFree(void *block) {
    // Most frees of a record's release are of fields it never used.
    if (block == nullptr) return;
    live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

bool heapAdmitsKeptBlock() {
    if (allocationMayProceed()) return true;
    errno = ENOMEM;
    return false;
}

void *heapReallocate(void *block, std::size_t size) {
    if (!allocationMayProceed()) return nullptr;
    void *moved = std::realloc(block, size);
    if (moved != nullptr && block == nullptr) live.fetch_add(1, std::memory_order_relaxed);
    return moved;
}

namespace testing {
long failAllocation(long n) {
    countdown.store(n, std::memory_order_relaxed);
    return made.exchange(0, std::memory_order_relaxed);
}

long liveBlocks() { return live.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace kiv::os
