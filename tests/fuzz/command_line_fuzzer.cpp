// Fuzzes the command-line splitter against a plain model of the two readings
// of a line: the program the kernel runs, and the argv the C runtime builds.
// Any line splits without a fault and exactly as the model says.
//
// The same bytes, cut at each NUL, are also an argument vector: the line that
// the quoting writes for it splits back into exactly that vector, with its
// first word as the program, or the quoting refuses a program name that no
// line can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/argument_quoting.h"
#include "os/os.h"
#include "start/command_line.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string modelProgram(const std::string &line) {
    if (!line.empty() && line[0] == '"') {
        const size_t end = line.find('"', 1);
        return line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return line.substr(0, line.find_first_of(" \t"));
}

std::vector<std::string> modelArgv(const std::string &line) {
    std::vector<std::string> argv;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) break;
        std::string word;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '\\') {
                size_t j = i;
                while (j < line.size() && line[j] == '\\') ++j;
                const size_t n = j - i;
                const bool beforeQuote = j < line.size() && line[j] == '"';
                word.append(beforeQuote ? n / 2 : n, '\\');
                if (beforeQuote && n % 2 == 1) {
                    word += '"';
                    ++j;
                }
                i = j;  // an even run leaves its quote to the case below
            } else if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if (!quoted && blank(c)) {
                break;
            } else {
                word += c;
                ++i;
            }
        }
        argv.push_back(word);
    }
    return argv;
}

// A program name that the kernel's rule cannot read back from any line.
bool unwritableProgram(const std::string &name) {
    const bool quoted = name.empty() || name.find_first_of(" \t") != std::string::npos;
    return name.find('"') != std::string::npos || (quoted && !name.empty() && name.back() == '\\');
}

void checkRoundTrip(const std::string &given) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t end = given.find('\0', start);
        words.push_back(given.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<const char *> vector;
    for (const std::string &w : words) vector.push_back(w.c_str());
    char *line = kiv::core::quoteArguments(vector.data(), static_cast<int>(vector.size()));
    if (line == nullptr) {
        if (!unwritableProgram(words[0])) std::abort();
        return;
    }
    if (unwritableProgram(words[0])) std::abort();
    kiv::os::posix::CommandLine split;
    if (!kiv::os::posix::splitCommandLine(line, &split)) std::abort();
    if (words[0] != split.program) std::abort();
    size_t n = 0;
    for (; split.argv[n] != nullptr; ++n)
        if (n >= words.size() || words[n] != split.argv[n]) std::abort();
    if (n != words.size()) std::abort();
    kiv::os::heapFree(split.argv);
    kiv::os::heapFree(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string given(reinterpret_cast<const char *>(data), size);
    checkRoundTrip(given);
    const std::string line = given.c_str();  // stops at a NUL, as a C string
    kiv::os::posix::CommandLine split;
    if (!kiv::os::posix::splitCommandLine(line.c_str(), &split)) std::abort();
    if (modelProgram(line) != split.program) std::abort();
    const std::vector<std::string> expected = modelArgv(line);
    size_t n = 0;
    for (; split.argv[n] != nullptr; ++n)
        if (n >= expected.size() || expected[n] != split.argv[n]) std::abort();
    if (n != expected.size()) std::abort();
    kiv::os::heapFree(split.argv);
    return 0;
}
