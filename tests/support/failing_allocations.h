// Making the library's allocations fail, one at a time, through its heap
// door: for the tests that check a call fails cleanly wherever memory runs
// out.
#pragma once

#include <functional>

namespace kivtest {

// Runs call with the n-th allocation from now failing (0: none), and turns
// the failure off again; call's result.
template <typename Call> auto withAllocationFailing(long n, Call call) -> decltype(call());

// How many allocations call makes when none fails.
long allocationsOf(const std::function<void()> &call);

// Runs attempt(n) for n = first, first + 1, ... until it returns true;
// attempt makes its call under test through withAllocationFailing(n, ...),
// checks what a failed call must leave, and says whether the call
// succeeded. A test failure when no attempt of `most` succeeds. Returns how
// many attempts failed.
long failEachAllocationInTurn(const std::function<bool(long n)> &attempt, long first = 1, long most = 100);

namespace detail {
void failAllocation(long n);
}

template <typename Call> auto withAllocationFailing(long n, Call call) -> decltype(call()) {
    struct Off {
        ~Off() { detail::failAllocation(0); }
    } off;
    detail::failAllocation(n);
    return call();
}

}  // namespace kivtest
