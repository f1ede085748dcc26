// Bytes as lowercase hex and back: how the tests and the test child pass
// arbitrary bytes through command lines and lines of text. Header-only, so
// that the test child, built with no library of its own, shares it.
#pragma once

#include <string>

namespace kivtest {

inline std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    h.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Decodes pairs of hex digits; stops at the first pair that is not one (and
// at an odd last digit), so that a garbled line shows as a short string
// rather than an exception in the child.
inline std::string unhex(const std::string &text) {
    const auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string s;
    s.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) break;
        s += static_cast<char>(high * 16 + low);
    }
    return s;
}

}  // namespace kivtest
