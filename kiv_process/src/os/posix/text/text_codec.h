// The byte work of text mode, apart from any descriptor: receiving drops each
// CR that comes right before an LF and stops at 0x1A; sending puts a CR before
// each LF. Wide vector paths are chosen once, at first use, from what the
// processor offers; every path yields the same bytes.
#pragma once

#include <cstddef>

namespace kiv::os::posix::text_codec {

struct Received {
    std::size_t length;  // bytes delivered, at the start of the buffer
    bool ended;          // a 0x1A stopped the bytes (it and what follows are dropped)
    bool trailingCr;     // the last delivered byte is a CR that was the last byte
                         // obtained: only the next byte can decide it (never set with ended)
};

// Translates buf[0..n) in place.
Received receive(char *buf, std::size_t n);

// Expands data[0..size) into out, within capacity (at least 2); returns the
// bytes of data consumed and sets *filled to the bytes of out used. Stops
// early only when the next byte's expansion would not fit.
std::size_t expand(const char *data, std::size_t size, char *out, std::size_t capacity, std::size_t *filled);

enum class Path { Portable, Sse2, Avx2 };

namespace testing {
// Makes path the one in use, when this processor and build can run it.
bool use(Path path);
Path inUse();
}  // namespace testing

}  // namespace kiv::os::posix::text_codec
