// Adopting a record that a fork copied (copied_record.h).
#include "copied_record.h"

#include <climits>
#include <thread>

#include "direction.h"
#include "os/os.h"
#include "use_gate.h"

namespace kiv::core {
namespace {

// The copy number of a record being adopted: no process has it.
constexpr unsigned kAdopting = UINT_MAX;

// The calls counted inside are an earlier copy's, and so is a stream that
// one of them was making; a close that waited for them is finished by the
// next call through the gate, which finds no one else inside.
void forgetCallsInside(int *word) {
    __atomic_fetch_and(word, kGateClosing | kGateGivenBack, __ATOMIC_ACQ_REL);
}

}  // namespace

void adoptRecordOfAnotherCopy(kiv_process *p) {
    const unsigned here = kiv::os::processCopy();
    unsigned seen = __atomic_load_n(&p->useCopy, __ATOMIC_ACQUIRE);
    while (seen != here) {
        // Threads that this copy made may meet on the record first: one
        // adopts it, and the others get in only after it has.
        if (seen != kAdopting && __atomic_compare_exchange_n(&p->useCopy, &seen, kAdopting, false,
                                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            for (const Direction *d : kDirections) forgetCallsInside(&(p->*d->use));
            forgetCallsInside(&p->processUse);
            __atomic_store_n(&p->useCopy, here, __ATOMIC_RELEASE);
            return;
        }
        std::this_thread::yield();
        seen = __atomic_load_n(&p->useCopy, __ATOMIC_ACQUIRE);
    }
}

}  // namespace kiv::core
