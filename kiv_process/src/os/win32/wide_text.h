// UTF-8 and the kernel's wide (UTF-16) text, for the calls that take names
// outside the ANSI code page.
#pragma once

#include <cstddef>

namespace kiv::os {

// The first `bytes` bytes of text (zero bytes within them included, so that
// a block of strings converts whole) as UTF-16, in a heap block
// (heapAllocate) for the caller to free; null with the last error set when
// they are no valid UTF-8 (ERROR_NO_UNICODE_TRANSLATION) or no memory is
// left (ERROR_NOT_ENOUGH_MEMORY).
wchar_t *wideFromUtf8(const char *text, std::size_t bytes);

// The first `units` units of text as UTF-8, in a heap block; null with the
// last error set when no memory is left.
char *utf8FromWide(const wchar_t *text, std::size_t units);

}  // namespace kiv::os
