// Fuzzes the command-line splitter against a plain model of the two readings
// of a line: the program the kernel runs, and the argv the C runtime builds.
// Any line splits without a fault and exactly as the model says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "os.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string given(reinterpret_cast<const char *>(data), size);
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
