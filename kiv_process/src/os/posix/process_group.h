// Job objects, which this layer makes of process groups.
#pragma once

#include "handle.h"

namespace kiv::os::posix {

// Frees the job; the processes of its group run on.
void closeJobHandle(JobHandle *job);

}  // namespace kiv::os::posix
