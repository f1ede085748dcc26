// What the record gives every later child besides its command line: the
// directory it runs in and its environment.
#include <cstring>

#include "kiv_process.h"
#include "os.h"

using namespace kiv::os;

namespace {

// The setting in *field is replaced only once its successor exists, so a
// call that fails leaves the earlier one in force.
void replace(char **field, char *value) {
    heapFree(*field);
    *field = value;
}

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_setDirectory(kiv_process *p, const char *directory) {
    if (p == nullptr) return 0;
    char *copy = nullptr;
    if (directory != nullptr && (copy = heapDuplicate(directory)) == nullptr) return 0;
    replace(&p->directory, copy);
    return 1;
}

// Kept in the form the platform's process creation takes: the strings one
// after another, each with its zero byte, and one zero byte more. An empty
// vector gives two zero bytes, an empty block that a reader looking for the
// double zero finds at once.
extern "C" int KIV_PROCESS_CALL kiv_process_setEnvironment(kiv_process *p, const char *const *variables) {
    if (p == nullptr) return 0;
    if (variables == nullptr) {
        replace(&p->environment, nullptr);
        return 1;
    }
    std::size_t size = 2;
    for (const char *const *v = variables; *v != nullptr; ++v) {
        if (std::strchr(*v, '=') == nullptr) return 0;
        size += std::strlen(*v) + 1;
    }
    char *block = static_cast<char *>(heapAllocate(size));
    if (block == nullptr) return 0;
    char *end = block;
    for (const char *const *v = variables; *v != nullptr; ++v) {
        const std::size_t length = std::strlen(*v) + 1;
        std::memcpy(end, *v, length);
        end += length;
    }
    end[0] = '\0';
    end[1] = '\0';
    replace(&p->environment, block);
    return 1;
}
