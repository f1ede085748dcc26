#include "argument_quoting.h"

#include <cstring>

#include "base/memory.h"

namespace kiv::core {
namespace {

bool needsQuotes(const char *word) { return *word == '\0' || std::strpbrk(word, " \t\"") != nullptr; }

// The runtime's reading of a word: 2n backslashes before a quote give n and
// the quote acts; 2n+1 give n and a literal quote; other backslashes are
// literal. So in a quoted word every run of backslashes that is followed by
// a quote (the word's own, or the closing one) is doubled, and each quote of
// the word gets one more backslash.
std::size_t quotedSize(const char *word) {
    if (!needsQuotes(word)) return std::strlen(word);
    std::size_t size = 2;
    std::size_t slashes = 0;
    for (const char *c = word; *c != '\0'; ++c) {
        if (*c == '\\') {
            ++slashes;
            ++size;
            continue;
        }
        if (*c == '"') size += slashes + 1;
        slashes = 0;
        ++size;
    }
    return size + slashes;
}

char *writeQuoted(const char *word, char *out) {
    if (!needsQuotes(word)) {
        const std::size_t length = std::strlen(word);
        std::memcpy(out, word, length);
        return out + length;
    }
    *out++ = '"';
    std::size_t slashes = 0;
    for (const char *c = word; *c != '\0'; ++c) {
        if (*c == '\\') {
            ++slashes;
            *out++ = '\\';
            continue;
        }
        if (*c == '"') {
            for (std::size_t i = 0; i <= slashes; ++i) *out++ = '\\';
        }
        slashes = 0;
        *out++ = *c;
    }
    for (std::size_t i = 0; i < slashes; ++i) *out++ = '\\';
    *out++ = '"';
    return out;
}

}  // namespace

bool programQuotable(const char *program) {
    if (std::strchr(program, '"') != nullptr) return false;
    const std::size_t length = std::strlen(program);
    return !needsQuotes(program) || length == 0 || program[length - 1] != '\\';
}

char *quoteArguments(const char *const *argv, int argc) {
    if (argc < 1 || !programQuotable(argv[0])) return nullptr;
    std::size_t size = 1;
    for (int i = 0; i < argc; ++i) size += quotedSize(argv[i]) + 1;
    char *line = static_cast<char *>(kiv::os::heapAllocate(size));
    if (line == nullptr) return nullptr;
    char *end = line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) *end++ = ' ';
        end = writeQuoted(argv[i], end);
    }
    *end = '\0';
    return line;
}

}  // namespace kiv::core
