// What the start takes from the record's settings for its child.
#pragma once

#include "kiv_process.h"

namespace kiv::core {

// The environment block for the record's next child when it has changes to
// make (kiv_process_changeEnvironment): in *block a new block, which the
// caller frees with heapFree; null in *block when there are none, and the
// child gets p->environment (or the host's) as it is. False when memory ran
// out, with *block null. With utf8 the host's environment is read as UTF-8,
// the form of the record's own strings then.
bool changedEnvironment(const kiv_process *p, bool utf8, char **block);

}  // namespace kiv::core
