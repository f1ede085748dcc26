// The bookkeeping of a wait over many things, in one place: for each thing a
// Watch, followed by kItemsPer items of type Item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/memory.h"

namespace kiv::os {

// Up to kOnStack things the bookkeeping lives in the object itself, so that
// a wait over a few (most waits) never allocates; beyond that in one block of
// the library's heap. The watches are made and destroyed here in either place:
// a watch may hold a gate that only its destruction leaves.
template <typename Watch, typename Item, std::size_t kItemsPer, int kOnStack> class WatchBlock {
  public:
    explicit WatchBlock(int count) {
        if (count <= kOnStack) return;
        const std::size_t n = static_cast<std::size_t>(count);
        // On a 32-bit host a count in the tens of millions makes the size
        // wrap around; such a count is a request no memory could meet.
        void *block = n <= SIZE_MAX / kBytesPer ? heapAllocate(n * kBytesPer) : nullptr;
        watches_ = static_cast<Watch *>(block);
        if (block == nullptr) return;
        for (std::size_t i = 0; i < n; ++i) new (&watches_[i]) Watch();
        items_ = reinterpret_cast<Item *>(watches_ + n);
        made_ = n;
    }

    ~WatchBlock() {
        if (made_ == 0) return;
        for (std::size_t i = 0; i < made_; ++i) watches_[i].~Watch();
        heapFree(watches_);
    }

    WatchBlock(const WatchBlock &) = delete;
    WatchBlock &operator=(const WatchBlock &) = delete;

    // False when no memory was left for the count asked for.
    bool made() const { return watches_ != nullptr; }
    Watch *watches() const { return watches_; }
    Item *items() const { return items_; }

  private:
    static constexpr std::size_t kBytesPer = sizeof(Watch) + kItemsPer * sizeof(Item);
    // The items follow the watches in the heap block.
    static_assert(sizeof(Watch) % alignof(Item) == 0, "an item after the last watch is aligned");

    Watch watchesOnStack_[kOnStack];
    Item itemsOnStack_[kItemsPer * kOnStack];
    Watch *watches_ = watchesOnStack_;
    Item *items_ = itemsOnStack_;
    std::size_t made_ = 0;  // watches made in a heap block
};

}  // namespace kiv::os
