// The standard-handle table: what the next child gets as its fds 0, 1 and 2.
#include <atomic>

#include "handles/handles.h"
#include "handles/std_handles.h"

namespace kiv::os::posix {
namespace {

// The host's own fds 0..2. An entry that holds one of these is resolved when
// a child is spawned, not before: a host that closes or reopens one of them
// between two starts gives each child what it holds at that moment.
Handle hostStd[3] = {
    {HandleKind::HostStd, 0, false, nullptr, false},
    {HandleKind::HostStd, 1, false, nullptr, false},
    {HandleKind::HostStd, 2, false, nullptr, false},
};

// Plain atomics rather than a lock: a start reads and switches the entries a
// handful of times, and the library's start lock already keeps two starts
// from interleaving their switches.
std::atomic<HANDLE> entries[3] = {{&hostStd[0]}, {&hostStd[1]}, {&hostStd[2]}};

int slotOf(DWORD which) {
    if (which == STD_INPUT_HANDLE) return 0;
    if (which == STD_OUTPUT_HANDLE) return 1;
    if (which == STD_ERROR_HANDLE) return 2;
    return -1;
}

}  // namespace

void readStandardHandles(HANDLE table[3]) {
    for (int slot = 0; slot < 3; ++slot) table[slot] = entries[slot].load(std::memory_order_acquire);
}

}  // namespace kiv::os::posix

namespace kiv::os {

HANDLE GetStdHandle(DWORD which) {
    const int slot = posix::slotOf(which);
    return slot < 0 ? nullptr : posix::entries[slot].load(std::memory_order_acquire);
}

BOOL SetStdHandle(DWORD which, HANDLE handle) {
    const int slot = posix::slotOf(which);
    if (slot < 0) return FALSE;
    posix::entries[slot].store(handle, std::memory_order_release);
    return TRUE;
}

}  // namespace kiv::os
