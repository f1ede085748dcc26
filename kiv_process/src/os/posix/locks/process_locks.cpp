// The layer's process-wide locks and the fork handlers that keep them
// usable in a forked process.
#include "locks/process_locks.h"

#include <pthread.h>

#include <atomic>

#include "posix_os.h"
#include "text/descriptors.h"

namespace kiv::os::posix {

SmallLock startsLock;
SmallLock descriptorBirthsLock;
SmallLock orphansLock;

namespace {

// Grows only in the child of a fork, whose memory is its parent's copy: along
// a line of forked processes the numbers differ, and no two processes that
// share a record's memory have the same.
std::atomic<unsigned> copyNumber{0};

void beforeFork() {
    startsLock.lock();
    descriptorBirthsLock.lock();
    orphansLock.lock();
}

void afterForkInParent() {
    orphansLock.unlock();
    descriptorBirthsLock.unlock();
    startsLock.unlock();
}

void afterForkInChild() {
    copyNumber.fetch_add(1, std::memory_order_relaxed);
    afterForkInParent();
    freeDescriptorLocksAfterFork();
}

// Once, by the first start: until then no thread has taken any of the locks.
void handleForks() {
    static const bool registered = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
    (void)registered;
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

void StartLock::lock() {
    posix::handleForks();
    posix::startsLock.lock();
}

void StartLock::unlock() { posix::startsLock.unlock(); }

unsigned processCopy() { return posix::copyNumber.load(std::memory_order_relaxed); }

}  // namespace kiv::os
