// A record that a fork copied, used in the forked process.
//
// The fork copies each gate of the record (use_gate.h) with the calls that
// were inside it, but not the threads that made them: in the forked process
// those calls never leave, so a close there would wait for them for ever and
// never give the descriptor back, and the copy of the child's pipe would stay
// open (a child reading to the end would wait for the forked process to
// exit). So the first call on the record in another copy of the process
// drops those counts, before any call of this copy gets in.
#pragma once

#include "kiv_process.h"
#include "os/os.h"

namespace kiv::core {

// The adoption itself, for a record last used by another copy.
void adoptRecordOfAnotherCopy(kiv_process *p);

// Makes the record's gates this process's own, once per copy; every call
// that gets in through a gate of the record calls it first. Nearly always
// the record is this copy's already: one look, in line.
inline void adoptCopiedRecord(kiv_process *p) {
    if (__atomic_load_n(&p->useCopy, __ATOMIC_ACQUIRE) != kiv::os::processCopy()) adoptRecordOfAnotherCopy(p);
}

}  // namespace kiv::core
