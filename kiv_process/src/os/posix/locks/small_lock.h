// The lock of the layer's lists and descriptors, one word on a futex. Every
// call of the library takes some: a start-to-release cycle a dozen pairs.
// Uncontended, locking and unlocking are one atomic instruction each, a
// fraction of what the system's mutex costs; a waiter sleeps in the kernel,
// so a descriptor's lock may still be held across a wait on its pipe.
#pragma once

#include <atomic>

namespace kiv::os::posix {

class SmallLock {
public:
    SmallLock() = default;
    SmallLock(const SmallLock &) = delete;
    SmallLock &operator=(const SmallLock &) = delete;

    void lock() {
        int expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            lockContended();
    }

    // Takes the lock only when it is free at once.
    bool try_lock() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) wakeOne();
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;
    // Someone may sleep on the word: the unlock must wake one.
    static constexpr int kHeldWithSleepers = 2;

    void lockContended();
    void wakeOne();

    std::atomic<int> state_{kFree};
};

}  // namespace kiv::os::posix
