#include "wide_text.h"

#include <climits>
#include <cstring>

#include "win32_os.h"

namespace kiv::os {
namespace {

// The conversions count in int; a text beyond that is no name a kernel call
// would take.
bool countable(std::size_t length) { return length <= static_cast<std::size_t>(INT_MAX) - 1; }

}  // namespace

wchar_t *wideFromUtf8(const char *text, std::size_t bytes) {
    wchar_t *wide = nullptr;
    const int length = countable(bytes) ? static_cast<int>(bytes) : 0;
    const int units = length == 0 ? 0 : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (!countable(bytes)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else if (length != 0 && units == 0) {
        // The last error says why: invalid UTF-8.
    } else if ((wide = static_cast<wchar_t *>(heapAllocate((static_cast<std::size_t>(units) + 1) * sizeof(wchar_t)))) ==
               nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        if (units != 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide, units);
        wide[units] = L'\0';
    }
    return wide;
}

// A unit that is half of a pair without the other half (the host's own
// environment may hold one) becomes U+FFFD rather than failing the start.
char *utf8FromWide(const wchar_t *text, std::size_t units) {
    char *narrow = nullptr;
    const int length = countable(units) ? static_cast<int>(units) : 0;
    const int bytes = length == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (!countable(units)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else if (length != 0 && bytes == 0) {
        // The last error says why.
    } else if ((narrow = static_cast<char *>(heapAllocate(static_cast<std::size_t>(bytes) + 1))) == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        if (bytes != 0) WideCharToMultiByte(CP_UTF8, 0, text, length, narrow, bytes, nullptr, nullptr);
        narrow[bytes] = '\0';
    }
    return narrow;
}

size_t commandLineLength(const char *line, bool utf8) {
    const size_t bytes = std::strlen(line);
    if (!utf8 || bytes == 0) return bytes;
    if (!countable(bytes)) return bytes;  // longer in units than any limit too
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line, static_cast<int>(bytes), nullptr, 0);
    return units == 0 ? kNotText : static_cast<size_t>(units);
}

}  // namespace kiv::os
