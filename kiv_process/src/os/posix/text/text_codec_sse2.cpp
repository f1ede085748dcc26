// The text codec on 16-byte vectors, for processors without the wider ones.
// SSE2 has no byte shuffle or blend: two compares find CR and 0x1A, and
// masks stand in for the blend.
#include "text/text_codec_paths.h"

#if defined(KIV_TEXT_CODEC_X86)
#include <emmintrin.h>

#define KIV_SSE2 __attribute__((target("sse2")))

namespace kiv::os::posix::text_codec {
namespace {

// Bytes 0..15 zero, 16..31 all ones: read from 16 - k, a mask of the
// positions k and above.
alignas(32) const unsigned char kFromPosition[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

KIV_SSE2 inline __m128i load(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
KIV_SSE2 inline void store(char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
KIV_SSE2 inline unsigned maskOf(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

KIV_SSE2 Received receiveSse2(char *buf, std::size_t n) {
    const char *in = buf;
    const char *const end = buf + n;
    const __m128i crs = _mm_set1_epi8(CR), lfs = _mm_set1_epi8(LF), ends = _mm_set1_epi8(END_OF_DATA);
    // Until the first CR or 0x1A nothing moves: the bytes are only looked at.
    while (end - in >= 64) {
        const __m128i a = load(in), b = load(in + 16), c = load(in + 32), d = load(in + 48);
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, crs), _mm_cmpeq_epi8(a, ends)),
                         _mm_or_si128(_mm_cmpeq_epi8(b, crs), _mm_cmpeq_epi8(b, ends))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, crs), _mm_cmpeq_epi8(c, ends)),
                         _mm_or_si128(_mm_cmpeq_epi8(d, crs), _mm_cmpeq_epi8(d, ends))));
        if (maskOf(hits) != 0) break;
        in += 64;
    }
    // From here each block is stored back at out, which trails in by the CRs
    // dropped so far. A block is always consumed whole, so a store never
    // reaches bytes not yet loaded.
    char *out = buf + (in - buf);
    while (end - in >= 17) {  // the block and the byte after it
        const __m128i block = load(in);
        const unsigned cr = maskOf(_mm_cmpeq_epi8(block, crs));
        const unsigned stop = maskOf(_mm_cmpeq_epi8(block, ends));
        if ((cr | stop) == 0) {
            store(out, block);
            in += 16;
            out += 16;
            continue;
        }
        if (stop != 0) break;  // the rest is the tail's
        const __m128i next = load(in + 1);
        const unsigned drop = cr & maskOf(_mm_cmpeq_epi8(next, lfs));
        if ((drop & (drop - 1)) == 0) {
            const unsigned k = drop == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(drop));
            const __m128i from = load(reinterpret_cast<const char *>(kFromPosition) + 16 - k);
            store(out, _mm_or_si128(_mm_andnot_si128(from, block), _mm_and_si128(from, next)));
            in += 16;
            out += drop == 0 ? 16 : 15;
            continue;
        }
        for (int i = 0; i < 16; ++i) {
            const char c = in[i];
            if (c == CR && in[i + 1] == LF) continue;
            *out++ = c;
        }
        in += 16;
    }
    return receiveTail(buf, out, in, end);
}

KIV_SSE2 std::size_t expandSse2(const char *data, std::size_t size, char *buf, std::size_t capacity,
                                std::size_t *filled) {
    const char *in = data;
    const char *const end = data + size;
    char *out = buf;
    char *const outEnd = buf + capacity;
    const __m128i lfs = _mm_set1_epi8(LF);
    // A block of LFs only re-stores up to 47 bytes past its start, reading up
    // to 30 bytes past the block's: both must be there.
    while (end - in >= 32 && outEnd - out >= 48) {
        const __m128i block = load(in);
        store(out, block);
        unsigned lf = maskOf(_mm_cmpeq_epi8(block, lfs));
        while (lf != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(lf));
            out[k] = CR;
            store(out + k + 1, load(in + k));
            ++out;
            lf &= lf - 1;
        }
        in += 16;
        out += 16;
    }
    return expandTail(data, in, end, buf, out, outEnd, filled);
}

}  // namespace

const Implementation sse2{receiveSse2, expandSse2};

}  // namespace kiv::os::posix::text_codec
#endif
