// The command line of a batch file. The kernel hands such a program to the
// command interpreter, which reads the whole line again as commands before
// the script sees its arguments, so each entry is written for that reading,
// or not at all.
#pragma once

namespace kiv::core {

// Whether every entry of argv[0..argc) can be written so that the script
// reads it back exactly (as %~0, %~1, ...) and nothing of it is read as a
// command. Not writable: a double quote (it turns the interpreter's quoting
// on and off, and no escape works inside quotes), '%' (variables expand
// even inside quotes), '!' (the same, where delayed expansion is on, which
// the host cannot see), and CR, LF and the other control characters but the
// tab (a line break ends the command; the others are not sure to survive).
bool interpreterWritable(const char *const *argv, int argc);

// The line for argv[0..argc), entries separated by one space: an entry of
// letters, digits and -_.:/\+@ alone as it is, any other (the empty one, one
// with a blank or a separator of the interpreter's arguments ,;= included)
// inside double quotes, where &|<>^() are plain characters. In a heap block
// (heapAllocate) for the caller to free; null when no memory is left or an
// entry is not writable.
char *interpreterLine(const char *const *argv, int argc);

}  // namespace kiv::core
