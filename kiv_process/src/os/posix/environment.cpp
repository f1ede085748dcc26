// The host's environment as a block, the form the Windows calls hand out:
// what a start changes for a child begins from it.
#include <cstring>

#include "os.h"

extern char **environ;

namespace kiv::os {

char *GetEnvironmentStringsA() {
    std::size_t size = 2;
    for (char **v = environ; v != nullptr && *v != nullptr; ++v) size += std::strlen(*v) + 1;
    char *block = static_cast<char *>(heapAllocate(size));
    if (block == nullptr) return nullptr;
    char *end = block;
    for (char **v = environ; v != nullptr && *v != nullptr; ++v) {
        const std::size_t length = std::strlen(*v) + 1;
        std::memcpy(end, *v, length);
        end += length;
    }
    end[0] = '\0';
    end[1] = '\0';
    return block;
}

BOOL FreeEnvironmentStringsA(char *block) {
    heapFree(block);
    return TRUE;
}

}  // namespace kiv::os
