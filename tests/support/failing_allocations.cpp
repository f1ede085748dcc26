#include "failing_allocations.h"

#include <gtest/gtest.h>

#include "base/memory.h"

namespace kivtest {

namespace detail {
void failAllocation(long n) { kiv::os::testing::failAllocation(n); }
}  // namespace detail

long allocationsOf(const std::function<void()> &call) {
    kiv::os::testing::failAllocation(0);
    call();
    return kiv::os::testing::failAllocation(0);
}

long failEachAllocationInTurn(const std::function<bool(long n)> &attempt, long first, long most) {
    long failed = 0;
    for (long n = first; n < first + most; ++n) {
        if (attempt(n)) return failed;
        ++failed;
    }
    ADD_FAILURE() << "no call succeeded with one of allocations " << first << " to " << first + most - 1
                  << " failing";
    return failed;
}

}  // namespace kivtest
