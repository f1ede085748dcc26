// Blocks of one size that the library keeps for the process's life and
// hands out in place of the heap's: what every start or run makes and its
// release frees (pipe ends, process handles, an empty capture's zero byte)
// then costs no allocation while a host holds few of them at a time.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/memory.h"

namespace kiv::os {

// A block is taken by an atomic exchange of its in-use mark and given back
// by a releasing store of it, so that everything its last user did to it
// happens before anything its next taker does, whichever threads they are.
template <std::size_t Size, int Count> class KeptBlocks {
public:
    // A free block of Size bytes, aligned for any object; a block of the heap
    // when all are in use; null (errno ENOMEM) when none can be had. The
    // test seam counts a kept block as an allocation and can fail it.
    void *take() {
        for (int i = 0; i < Count; ++i) {
            if (inUse_[i].load(std::memory_order_relaxed) || inUse_[i].exchange(true, std::memory_order_acquire))
                continue;
            if (heapAdmitsKeptBlock()) return blocks_[i];
            inUse_[i].store(false, std::memory_order_release);
            return nullptr;
        }
        return heapAllocate(Size);
    }

    // Gives back a block that take handed out, kept or the heap's.
    void giveBack(void *block) {
        const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(blocks_);
        if (offset < sizeof blocks_) {
            inUse_[offset / Size].store(false, std::memory_order_release);
            return;
        }
        heapFree(block);
    }

private:
    static_assert(Size % alignof(std::max_align_t) == 0, "each block aligned as the first");
    alignas(std::max_align_t) unsigned char blocks_[Count][Size];
    std::atomic<bool> inUse_[Count] = {};
};

}  // namespace kiv::os
