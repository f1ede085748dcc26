// The host's environment as a block, read narrow or wide.
#include <cstring>

#include "wide_text.h"
#include "win32_os.h"

namespace kiv::os {
namespace {

template <typename Char> size_t blockUnits(const Char *block) {
    const Char *end = block;
    while (*end != 0) {
        while (*end != 0) ++end;
        ++end;
    }
    return static_cast<size_t>(end - block) + 1;
}

}  // namespace

// The kernel's block is its own: a copy goes to the caller, so that one free
// fits every block the core holds.
char *hostEnvironment(bool utf8) {
    char *copy = nullptr;
    if (utf8) {
        wchar_t *wide = GetEnvironmentStringsW();
        if (wide != nullptr) {
            copy = utf8FromWide(wide, blockUnits(wide));
            FreeEnvironmentStringsW(wide);
        }
    } else {
        char *narrow = GetEnvironmentStringsA();
        if (narrow != nullptr) {
            const size_t size = blockUnits(narrow);
            copy = static_cast<char *>(heapAllocate(size));
            if (copy != nullptr) std::memcpy(copy, narrow, size);
            FreeEnvironmentStringsA(narrow);
        }
    }
    return copy;
}

}  // namespace kiv::os
