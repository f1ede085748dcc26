// The kernel's wide creation call, for a child whose strings are UTF-8.
#pragma once

#include "os/child_creation.h"

namespace kiv::os {

// CreateProcessW with start's command line, directory and environment
// converted from UTF-8, the rest as CreateProcessA takes it (startup may be
// the start of an extended record, its attribute list included). False with
// the last error set: ERROR_NO_UNICODE_TRANSLATION for a string that is no
// valid UTF-8, the kernel's reason otherwise.
bool createProcessUtf8(const ChildStart &start, BOOL inherit, DWORD creationFlags, STARTUPINFOA *startup,
                       PROCESS_INFORMATION *created);

}  // namespace kiv::os
