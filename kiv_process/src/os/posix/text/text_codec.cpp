// The portable text codec and the choice of path.
#include "text/text_codec.h"

#include <atomic>
#include <initializer_list>

#include "text/text_codec_paths.h"

namespace kiv::os::posix::text_codec {

Received receiveTail(char *buf, char *out, const char *in, const char *end) {
    Received r{0, false, false};
    for (; in < end; ++in) {
        const char c = *in;
        if (c == END_OF_DATA) {
            r.ended = true;
            break;
        }
        if (c == CR) {
            if (in + 1 == end) {
                r.trailingCr = true;
            } else if (in[1] == LF) {
                continue;
            }
        }
        *out++ = c;
    }
    r.length = static_cast<std::size_t>(out - buf);
    return r;
}

std::size_t expandTail(const char *data, const char *in, const char *end, char *buf, char *out, char *outEnd,
                       std::size_t *filled) {
    while (in < end && outEnd - out >= 2) {
        const char c = *in++;
        if (c == LF) *out++ = CR;
        *out++ = c;
    }
    *filled = static_cast<std::size_t>(out - buf);
    return static_cast<std::size_t>(in - data);
}

namespace {

Received receivePortable(char *buf, std::size_t n) { return receiveTail(buf, buf, buf, buf + n); }

std::size_t expandPortable(const char *data, std::size_t size, char *out, std::size_t capacity,
                           std::size_t *filled) {
    return expandTail(data, data, data + size, out, out, out + capacity, filled);
}

// Whether the processor and the system (which must save the wide
// registers) can run the path.
bool runs(Path path) {
    switch (path) {
    case Path::Portable: return true;
#if defined(KIV_TEXT_CODEC_X86)
    case Path::Sse2: __builtin_cpu_init(); return __builtin_cpu_supports("sse2");
    // The wide path also counts and clears bits with BMI1 instructions and
    // POPCNT: a processor (or a virtual machine's view of one) with AVX2 but
    // without BMI1 runs tzcnt as bsf, whose carry and zero result differ.
    case Path::Avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
#else
    default: return false;
#endif
    }
    return false;
}

const Implementation *implementationOf(Path path) {
    switch (path) {
#if defined(KIV_TEXT_CODEC_X86)
    case Path::Avx2: return &avx2;
    case Path::Sse2: return &sse2;
#endif
    default: return &portable;
    }
}

Path best() {
    for (Path p : {Path::Avx2, Path::Sse2})
        if (runs(p)) return p;
    return Path::Portable;
}

struct Choice {
    std::atomic<Path> path;
    std::atomic<const Implementation *> implementation;
    Choice() : path(best()), implementation(implementationOf(path.load())) {}
};

// Made at first use rather than at load, so that a call from another
// library's constructor finds it ready.
Choice &choice() {
    static Choice c;
    return c;
}

}  // namespace

const Implementation portable{receivePortable, expandPortable};

Received receive(char *buf, std::size_t n) {
    return choice().implementation.load(std::memory_order_relaxed)->receive(buf, n);
}

std::size_t expand(const char *data, std::size_t size, char *out, std::size_t capacity, std::size_t *filled) {
    return choice().implementation.load(std::memory_order_relaxed)->expand(data, size, out, capacity, filled);
}

namespace testing {

bool use(Path path) {
    if (!runs(path)) return false;
    choice().path = path;
    choice().implementation = implementationOf(path);
    return true;
}

Path inUse() { return choice().path; }

}  // namespace testing
}  // namespace kiv::os::posix::text_codec
