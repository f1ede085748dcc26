// The standard-handle table that a start reads: GetStdHandle and
// SetStdHandle (posix_os.h) keep it.
#pragma once

#include "posix_os.h"

namespace kiv::os::posix {

// The three entries of the standard-handle table, read together.
void readStandardHandles(HANDLE table[3]);

}  // namespace kiv::os::posix
