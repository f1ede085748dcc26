// The byte rules of text mode as the API fuzzer predicts them, written apart
// from the library: what reaches the pipe for what a host writes, and what a
// host reads back for what the pipe holds.
#pragma once

#include <cstddef>
#include <string>

namespace apifuzz {

constexpr char kCR = 0x0D, kLF = 0x0A, kEnd = 0x1A;

// Every LF goes out as CR LF.
inline std::string encodeText(const std::string &bytes) {
    std::string raw;
    for (char c : bytes) {
        if (c == kLF) raw += kCR;
        raw += c;
    }
    return raw;
}

inline size_t encodedSize(const std::string &bytes) {
    size_t n = bytes.size();
    for (char c : bytes) n += c == kLF ? 1 : 0;
    return n;
}

// CR LF comes back as LF, a lone CR stays, 0x1A ends the data. When more may
// still come, a trailing CR is not yet decided and is left out.
inline std::string decodeText(const std::string &raw, bool complete) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == kEnd) return text;
        if (c == kCR && i + 1 == raw.size() && !complete) return text;
        if (c == kCR && i + 1 < raw.size() && raw[i + 1] == kLF) {
            text += kLF;
            ++i;
            continue;
        }
        text += c;
    }
    return text;
}

inline bool endsData(const std::string &raw) { return raw.find(kEnd) != std::string::npos; }

}  // namespace apifuzz
