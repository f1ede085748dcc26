#include "locks/small_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv::os::posix {
namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

int *word(std::atomic<int> &state) { return reinterpret_cast<int *>(&state); }

}  // namespace

void SmallLock::lockContended() {
    // Whoever takes the lock from here on marks it as possibly having
    // sleepers, since it cannot know whether others still sleep; at worst
    // one unlock makes a wake-up call that finds nobody.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
        syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr, 0);
}

void SmallLock::wakeOne() { syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace kiv::os::posix
