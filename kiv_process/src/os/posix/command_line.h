// Turning a command line into an argument vector, by the rules of the
// Windows C runtime, and finding the program that its first word names.
#pragma once

namespace kiv::os::posix {

// Splits line into words: white space (space, tab) separates words outside
// double quotes; a double quote toggles quoting and is dropped; 2n
// backslashes before a quote give n backslashes and the quote acts as above,
// 2n+1 give n backslashes and a literal quote; other backslashes are
// literal. The first word is the program name, where backslashes are always
// literal (as the platform reads it). Returns one heap block (free it with
// heapFree) holding the null-terminated vector and its strings, or null when
// no memory is left.
char **splitCommandLine(const char *line);

// The path that execvp would run for name: name itself when it holds a
// slash, else the first runnable regular file of that name in PATH. Returns
// a heap string, or null with errno set (ENOENT, EACCES, ENOMEM).
char *findProgram(const char *name);

}  // namespace kiv::os::posix
