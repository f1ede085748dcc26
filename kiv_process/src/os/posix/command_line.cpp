/*
 * Splits a command line into a null-terminated argument vector with two passes of one splitter:
 * the first only counts words and bytes to size a single heap block, the second fills its front
 * with word pointers and its tail with the words.
 */
#include "command_line.h"

#include <cstring>

#include "os.h"

namespace kiv::os::posix {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One pass of the splitter. With argv and text null it only counts the words
// and the bytes they need; otherwise it writes them.
void split(const char *line, char **argv, char *text, std::size_t *words, std::size_t *bytes) {
    std::size_t nWords = 0, nBytes = 0;
    auto put = [&](char c) {
        if (text != nullptr) text[nBytes] = c;
        ++nBytes;
    };
    const char *p = line;
    while (isBlank(*p)) ++p;
    bool first = true;
    while (*p != '\0') {
        if (argv != nullptr) argv[nWords] = text + nBytes;
        ++nWords;
        bool quoted = false;
        while (*p != '\0' && (quoted || !isBlank(*p))) {
            // In the first word, the program name, backslashes stay literal and only quotes
            // toggle.
            if (first) {
                if (*p == '"') quoted = !quoted;
                else put(*p);
                ++p;
                continue;
            }
            std::size_t slashes = 0;
            while (*p == '\\') {
                ++slashes;
                ++p;
            }
            if (*p == '"') {
                // Three backslashes then a quote give one backslash (3/2), and the odd count makes
                // the quote literal.
                for (std::size_t i = 0; i < slashes / 2; ++i) put('\\');
                if (slashes % 2 == 1) put('"');
                else quoted = !quoted;
                ++p;
            } else {
                for (std::size_t i = 0; i < slashes; ++i) put('\\');
            }
            // Takes one ordinary byte; a quote or backslash waits for the next turn of the loop.
            if (*p != '\0' && *p != '"' && *p != '\\' && (quoted || !isBlank(*p))) put(*p++);
        }
        put('\0');
        first = false;
        while (isBlank(*p)) ++p;
    }
    *words = nWords;
    *bytes = nBytes;
}

}  // namespace

char **splitCommandLine(const char *line) {
    std::size_t words = 0, bytes = 0;
    split(line, nullptr, nullptr, &words, &bytes);
    // One slot beyond the words holds the closing null; a blank line gives a vector of just that
    // null.
    const std::size_t vectorBytes = (words + 1) * sizeof(char *);
    char *block = static_cast<char *>(heapAllocate(vectorBytes + bytes));
    if (block == nullptr) return nullptr;
    char **argv = reinterpret_cast<char **>(block);
    split(line, argv, block + vectorBytes, &words, &bytes);
    argv[words] = nullptr;
    return argv;
}

}  // namespace kiv::os::posix
