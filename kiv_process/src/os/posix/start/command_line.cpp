#include "start/command_line.h"

#include <cstring>

#include "posix_os.h"

namespace kiv::os::posix {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The bytes that end a run of ordinary ones inside a word (and the zero byte).
constexpr const char *kSpecialBytes = " \t\"\\";

// Copies the program name that starts the line to out; returns the byte
// after its terminating zero.
char *copyProgram(const char *line, char *out) {
    const bool quoted = *line == '"';
    const char *name = quoted ? line + 1 : line;
    const std::size_t length = quoted ? std::strcspn(name, "\"") : std::strcspn(name, " \t");
    std::memcpy(out, name, length);
    out[length] = '\0';
    return out + length + 1;
}

}  // namespace

bool splitCommandLine(const char *line, CommandLine *result, std::size_t reserve) {
    const std::size_t length = std::strlen(line);
    // Bounds that need no counting pass: a word takes at least one byte of
    // the line and one separator, or two quotes; no word is longer than the
    // bytes it came from.
    const std::size_t maxWords = length / 2 + 1;
    const std::size_t vectorBytes = (maxWords + 1) * sizeof(char *);
    const std::size_t textBytes = (length + 1) + (length + maxWords);
    char *block = static_cast<char *>(heapAllocate(reserve + vectorBytes + textBytes));
    if (block == nullptr) return false;
    result->block = block;
    char **argv = reinterpret_cast<char **>(block + reserve);
    char *out = block + reserve + vectorBytes;
    // A line that starts with a word without double quotes names the program
    // by both rules alike: argv[0] is then the program, with no copy of its own.
    bool programIsFirstWord = !isBlank(*line) && *line != '"' && *line != '\0';

    std::size_t words = 0;
    const char *p = line;
    for (;;) {
        while (isBlank(*p)) ++p;
        if (*p == '\0') break;
        argv[words++] = out;
        bool quoted = false;
        for (;;) {
            // Runs of ordinary bytes are most of a line: found by the C
            // library's vector scan and moved in one copy.
            const std::size_t run = std::strcspn(p, kSpecialBytes);
            std::memcpy(out, p, run);
            out += run;
            p += run;
            std::size_t slashes = 0;
            while (*p == '\\') {
                ++slashes;
                ++p;
            }
            if (*p == '"') {
                if (words == 1) programIsFirstWord = false;
                for (std::size_t i = 0; i < slashes / 2; ++i) *out++ = '\\';
                if (slashes % 2 == 1) {
                    *out++ = '"';
                } else if (quoted && p[1] == '"') {
                    *out++ = '"';
                    ++p;
                } else {
                    quoted = !quoted;
                }
                ++p;
                continue;
            }
            for (std::size_t i = 0; i < slashes; ++i) *out++ = '\\';
            if (*p == '\0' || (!quoted && isBlank(*p))) break;
            *out++ = *p++;
        }
        *out++ = '\0';
    }
    argv[words] = nullptr;
    result->argv = argv;
    result->program = programIsFirstWord ? argv[0] : out;
    if (!programIsFirstWord) copyProgram(line, out);
    return true;
}

}  // namespace kiv::os::posix
