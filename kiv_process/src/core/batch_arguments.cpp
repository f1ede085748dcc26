#include "batch_arguments.h"

#include <cstring>

#include "base/memory.h"

namespace kiv::core {
namespace {

bool writable(const char *entry) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(entry); *c != '\0'; ++c) {
        if (*c == '"' || *c == '%' || *c == '!') return false;
        if (*c < 0x20 && *c != '\t') return false;
    }
    return true;
}

bool plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-_.:/\\+@", c) != nullptr;
}

// Quoted unless every character is plain. A character beyond ASCII is
// quoted too: the interpreter reads some of them (a no-break space) as a
// separator of arguments.
bool needsQuotes(const char *entry) {
    if (*entry == '\0') return true;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(entry); *c != '\0'; ++c)
        if (!plain(*c)) return true;
    return false;
}

}  // namespace

bool interpreterWritable(const char *const *argv, int argc) {
    for (int i = 0; i < argc; ++i)
        if (!writable(argv[i])) return false;
    return argc >= 1;
}

char *interpreterLine(const char *const *argv, int argc) {
    if (!interpreterWritable(argv, argc)) return nullptr;
    std::size_t size = 1;
    for (int i = 0; i < argc; ++i) size += std::strlen(argv[i]) + 3;
    char *line = static_cast<char *>(kiv::os::heapAllocate(size));
    if (line == nullptr) return nullptr;
    char *end = line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) *end++ = ' ';
        const bool quoted = needsQuotes(argv[i]);
        if (quoted) *end++ = '"';
        const std::size_t length = std::strlen(argv[i]);
        std::memcpy(end, argv[i], length);
        end += length;
        if (quoted) *end++ = '"';
    }
    *end = '\0';
    return line;
}

}  // namespace kiv::core
