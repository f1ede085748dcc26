// The layer's process-wide locks, and what becomes of them at a fork.
//
// A host may fork in one thread (plainly: a runtime, a crash reporter)
// while another is inside the library. The forked process has only the
// forking thread, so a lock that another thread held there would stay held
// for ever, and the forked process would hang in its first start. Fork
// handlers therefore take every one of these locks before the fork, in the
// order in which they nest, and let them go on both sides after it; the
// fork waits meanwhile for a start under way to end, as it waits for the C
// library's own locks. A descriptor's lock may be held across a wait on its
// pipe for as long as the child writes nothing, so it is not waited for:
// in the forked process, where no transfer is under way, it is let go.
#pragma once

#include "locks/small_lock.h"

namespace kiv::os::posix {

// The core's starts, one at a time: taken first.
extern SmallLock startsLock;
// The births of the layer's descriptors that may land on a standard number,
// and the spawn's reading of those numbers (see handles.h).
extern SmallLock descriptorBirthsLock;
// The orphans: children whose handles were closed while they still ran.
extern SmallLock orphansLock;

}  // namespace kiv::os::posix
