// The operating system as the core calls it: the layer of the platform being
// built, each with the same names and the promises its own header states.
#pragma once

#if defined(_WIN32)
#include "win32/win32_os.h"
#else
#include "posix/posix_os.h"
#endif
