// Fuzzes the command-line splitter: any line splits without a fault, and a
// line made of words without blanks, quotes or backslashes gives them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);  // stops at a NUL, as a C string
    char **argv = kiv::os::posix::splitCommandLine(line.c_str());
    if (argv == nullptr) std::abort();
    for (char **a = argv; *a != nullptr; ++a) (void)std::string(*a);
    kiv::os::heapFree(argv);

    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\0') {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back() += c;
        }
    }
    if (words.back().empty()) words.pop_back();
    std::string joined;
    for (const std::string &w : words) joined += w + " ";
    char **split = kiv::os::posix::splitCommandLine(joined.c_str());
    if (split == nullptr) std::abort();
    size_t n = 0;
    for (; split[n] != nullptr; ++n)
        if (n >= words.size() || words[n] != split[n]) std::abort();
    if (n != words.size()) std::abort();
    kiv::os::heapFree(split);
    return 0;
}
