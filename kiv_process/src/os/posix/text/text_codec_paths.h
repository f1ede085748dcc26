// One entry per implementation of the text codec; the dispatcher picks one.
#pragma once

#include "text/text_codec.h"

namespace kiv::os::posix::text_codec {

struct Implementation {
    Received (*receive)(char *buf, std::size_t n);
    std::size_t (*expand)(const char *data, std::size_t size, char *out, std::size_t capacity, std::size_t *filled);
};

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char END_OF_DATA = 0x1A;

// The byte-at-a-time rules; the wide paths finish their last partial block
// with these.
Received receiveTail(char *buf, char *out, const char *in, const char *end);
std::size_t expandTail(const char *data, const char *in, const char *end, char *buf, char *out, char *outEnd,
                       std::size_t *filled);

extern const Implementation portable;
// The vector paths are built for x86-64 only: on 32-bit x86 the byte loop
// serves, and no build there runs code that no other build tests.
#if defined(__x86_64__)
#define KIV_TEXT_CODEC_X86 1
extern const Implementation sse2;
extern const Implementation avx2;
#endif

}  // namespace kiv::os::posix::text_codec
