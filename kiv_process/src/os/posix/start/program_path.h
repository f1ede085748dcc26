// Looking a program up the way execvp does.
#pragma once

namespace kiv::os::posix {

// The path that execvp would run for name: name itself when it holds a
// slash, else the first runnable regular file of that name in PATH, a heap
// string that *owned also holds for the caller to free (null otherwise).
// Null with errno set (ENOENT, EACCES, ENOMEM) when there is none.
const char *findProgram(const char *name, char **owned);

}  // namespace kiv::os::posix
