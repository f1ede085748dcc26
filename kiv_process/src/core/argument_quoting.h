// The command line for an argument vector, written so that the C runtime of
// the child splits it back into exactly that vector.
#pragma once

#include <cstddef>

namespace kiv::core {

// The line for argv[0..argc): each word quoted where it needs it, words
// separated by one space, in a heap block (heapAllocate) for the caller to
// free. Null when no memory is left, or when entry 0 cannot be written: the
// program name is read by a rule that knows no escapes (to the next quote
// when it starts with one, else to the first blank), so a name holding a
// double quote, or one that needs quotes and ends in a backslash, would be
// read as another name.
char *quoteArguments(const char *const *argv, int argc);

// Whether entry 0 can be written so (see above).
bool programQuotable(const char *program);

}  // namespace kiv::core
