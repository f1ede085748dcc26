// The text codec on 32-byte vectors. Built with the target attribute rather
// than a file-wide flag, so that no inline function of a shared header is
// emitted here with instructions that older processors lack.
#include "text/text_codec_paths.h"

#if defined(KIV_TEXT_CODEC_X86)
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define KIV_AVX2 __attribute__((target("avx2,bmi")))
// The dense-line paths count bytes kept or added with POPCNT.
#define KIV_AVX2_POPCNT __attribute__((target("avx2,bmi,popcnt")))

namespace kiv::os::posix::text_codec {
namespace {

// Bytes 0..31 zero, 32..63 all ones: read from 32 - k, a mask of the
// positions k and above of a block.
struct FromPosition {
    char at[64];
    constexpr FromPosition() : at() {
        for (int x = 32; x < 64; ++x) at[x] = static_cast<char>(0xFF);
    }
};
alignas(64) constexpr FromPosition kFromPosition;

KIV_AVX2 inline __m256i load(const char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
KIV_AVX2 inline void store(char *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }

// One shuffle and one compare find CR and 0x1A together: the table, indexed
// by a byte's low half, holds CR at 0xD and 0x1A at 0xA, and elsewhere 0xFF,
// which no byte below 0x80 equals; bytes from 0x80 shuffle to 0, which they
// do not equal either.
KIV_AVX2 inline __m256i marksTable() {
    return _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, END_OF_DATA, -1, -1, CR, -1, -1,  //
                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, END_OF_DATA, -1, -1, CR, -1, -1);
}

// Bit work at the width of an index, so that no widening follows.
KIV_AVX2 inline std::size_t lowestBit(std::size_t mask) { return _tzcnt_u64(mask); }
KIV_AVX2 inline std::size_t clearLowest(std::size_t mask) { return _blsr_u64(mask); }

KIV_AVX2 inline __m256i marks(__m256i table, __m256i block) {
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, block), block);
}

// Dense lines (several CR LF pairs in a block) are packed eight bytes at a
// time: for each set of bytes to drop in a group of eight, the order of
// the bytes kept, as a shuffle; the second group of a half-block reads
// bytes 8..15 of it.
struct PackOrders {
    unsigned char at[2][256][8];
    constexpr PackOrders() : at() {
        for (int second = 0; second < 2; ++second)
            for (int drop = 0; drop < 256; ++drop) {
                int kept = 0;
                for (int i = 0; i < 8; ++i)
                    if ((drop >> i & 1) == 0) at[second][drop][kept++] = static_cast<unsigned char>(8 * second + i);
                for (; kept < 8; ++kept) at[second][drop][kept] = 0x80;
            }
    }
};
alignas(64) constexpr PackOrders kPack;

// Stores the high eight bytes of v, without moving them down first.
KIV_AVX2 inline void storeHigh(char *p, __m128i v) { _mm_storeh_pi(reinterpret_cast<__m64 *>(p), _mm_castsi128_ps(v)); }

// The order of the bytes kept of one half-block: its two groups' entries.
KIV_AVX2 inline __m128i packOrder(unsigned first, unsigned second) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kPack.at[0][first]));
    return _mm_castps_si128(
        _mm_loadh_pi(_mm_castsi128_ps(low), reinterpret_cast<const __m64 *>(kPack.at[1][second])));
}

// A block with several marks, a lone CR or a 0x1A: from where it was read
// (nothing of it is stored yet) to gap bytes before, in four groups of
// eight; a group's eight bytes are stored whole, the next group's store
// covering what was not kept, and no store reaches past the block's own
// bytes, which are all in registers by then. The four stores' places come
// from the counts of the groups before, not one from another, so that dense
// lines (a CR LF in most groups) are not a chain of dependent stores.
// Returns the bytes made, or -1 when the block holds a 0x1A: then the tail
// takes it.
KIV_AVX2_POPCNT __attribute__((noinline)) std::ptrdiff_t receiveMixed(const char *in, std::ptrdiff_t gap, __m256i block) {
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(END_OF_DATA))) != 0) return -1;
    const unsigned crs = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(CR))));
    const unsigned drop =
        crs & static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(in + 1), _mm256_set1_epi8(LF))));
    const unsigned g0 = drop & 0xFF, g1 = drop >> 8 & 0xFF, g2 = drop >> 16 & 0xFF, g3 = drop >> 24;
    const __m128i low = _mm_shuffle_epi8(_mm256_castsi256_si128(block), packOrder(g0, g1));
    const __m128i high = _mm_shuffle_epi8(_mm256_extracti128_si256(block, 1), packOrder(g2, g3));
    const unsigned d0 = _mm_popcnt_u32(g0), d01 = _mm_popcnt_u32(drop & 0xFFFF), d012 = _mm_popcnt_u32(drop & 0xFFFFFF);
    char *const out = const_cast<char *>(in) + gap;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), low);
    storeHigh(out + 8 - d0, low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16 - d01), high);
    storeHigh(out + 24 - d012, high);
    return 32 - _mm_popcnt_u32(drop);
}

// The block at in, and the byte after it, are there to read; its output goes
// gap bytes before it (gap, never above zero, falls by one for each CR
// dropped). A block with one CR LF is stored blended, from the CR on, with
// the block read one byte further on, which is read before any store of
// this block. false at a 0x1A, with nothing of the block stored.
KIV_AVX2 inline bool receiveBlock(char *in, std::ptrdiff_t &gap, __m256i table, const char *from) {
    const __m256i block = load(in);
    const __m256i hits = marks(table, block);
    if (__builtin_expect(_mm256_testz_si256(hits, hits), 1)) {
        store(in + gap, block);
        return true;
    }
    const std::size_t found = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    const std::size_t others = clearLowest(found);
    const std::size_t k = lowestBit(found);
    std::uint16_t pair;
    std::memcpy(&pair, in + k, 2);
    if (others == 0 && pair == (CR | LF << 8)) {
        store(in + gap, _mm256_blendv_epi8(block, load(in + 1), load(from - k)));
        --gap;
        return true;
    }
    const std::ptrdiff_t made = receiveMixed(in, gap, block);
    if (made < 0) return false;
    gap -= 32 - made;
    return true;
}

KIV_AVX2 Received receiveAvx2(char *buf, std::size_t n) {
    char *in = buf;
    char *const end = buf + n;
    const __m256i table = marksTable();
    // Until the first CR or 0x1A nothing moves: the bytes are only looked at.
    for (const char *const stop = in + (n & ~std::size_t{127}); in != stop; in += 128) {
        const __m256i a = load(in), b = load(in + 32), c = load(in + 64), d = load(in + 96);
        const __m256i hits = _mm256_or_si256(_mm256_or_si256(marks(table, a), marks(table, b)),
                                             _mm256_or_si256(marks(table, c), marks(table, d)));
        if (!_mm256_testz_si256(hits, hits)) break;
    }
    // From here each block is stored back gap bytes before where it was
    // read, never after: gap is minus the CRs dropped so far. Pairs of
    // blocks, while a pair and the byte after it are there.
    const char *const from = kFromPosition.at + 32;
    std::ptrdiff_t gap = 0;
    if (end - in >= 65) {
        char *const stop = in + ((end - in - 1) & ~std::ptrdiff_t{63});
        do {
            if (!receiveBlock(in, gap, table, from)) return receiveTail(buf, in + gap, in, end);
            if (!receiveBlock(in + 32, gap, table, from)) return receiveTail(buf, in + 32 + gap, in + 32, end);
            in += 64;
        } while (in != stop);
    }
    while (end - in >= 33) {
        if (!receiveBlock(in, gap, table, from)) break;
        in += 32;
    }
    return receiveTail(buf, in + gap, in, end);
}

// Dense lines (several LFs in a block) are expanded eight bytes at a time:
// for each set of LFs in a group of eight, a shuffle of the group's bytes
// (at 0..7) and of a CR (at 8) that puts the CR before each LF.
struct SpreadOrders {
    unsigned char at[256][16];
    constexpr SpreadOrders() : at() {
        for (int lf = 0; lf < 256; ++lf) {
            int made = 0;
            for (int i = 0; i < 8; ++i) {
                if (lf >> i & 1) at[lf][made++] = 8;
                at[lf][made++] = static_cast<unsigned char>(i);
            }
            for (; made < 16; ++made) at[lf][made] = 0x80;
        }
    }
};
alignas(64) constexpr SpreadOrders kSpread;

// A block with several LFs (a line shorter than a block), apart so that the
// loop below keeps one straight path: the whole block's expansion, stored
// from one byte before after (where the loop's first CR has moved the
// block's output: the loop then computes no address of its own for the
// call) up to 64 bytes on, each group's 16 bytes whole and the next group's
// store covering what it did not make, over what the loop stored there.
// Each group's place comes from the count of LFs before it, not from the
// group before, so that the four stores wait on no chain of adds.
// Returns the CRs added after the first.
KIV_AVX2_POPCNT __attribute__((noinline)) std::ptrdiff_t expandMore(const char *in, char *after, std::size_t lf) {
    char *const out = after - 1;
    const __m128i crs = _mm_set1_epi8(CR);
    const unsigned bits = static_cast<unsigned>(lf);
    const auto group = [&](int g, std::size_t at) KIV_AVX2 {
        const __m128i bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 8 * g)), crs);
        const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i *>(kSpread.at[bits >> (8 * g) & 0xFF]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), _mm_shuffle_epi8(bytes, order));
    };
    group(0, 0);
    group(1, 8 + _mm_popcnt_u32(bits & 0xFF));
    group(2, 16 + _mm_popcnt_u32(bits & 0xFFFF));
    group(3, 24 + _mm_popcnt_u32(bits & 0xFFFFFF));
    return static_cast<std::ptrdiff_t>(_mm_popcnt_u32(bits)) - 1;
}

// After the first LF of the block the rest of the block is stored again one
// byte on, with the CR before it, moving outStop on by one; a block with
// more LFs is then expanded again, whole. The block is the one at
// index i + half from inStop and outStop; the half stays a displacement, so
// that the pair needs one index.
template <int half>
KIV_AVX2 inline void expandLfs(const char *inStop, char *&outStop, std::ptrdiff_t i, __m256i found) {
    if (__builtin_expect(_mm256_testz_si256(found, found), 1)) return;
    const std::size_t lf = static_cast<unsigned>(_mm256_movemask_epi8(found));
    const std::size_t rest = clearLowest(lf);
    const std::ptrdiff_t k = i + static_cast<std::ptrdiff_t>(lowestBit(lf));
    outStop[k + half] = CR;
    store(outStop + k + half + 1, load(inStop + k + half));
    ++outStop;
    if (rest != 0) outStop += expandMore(inStop + i + half, outStop + i + half, lf);
}

KIV_AVX2 std::size_t expandAvx2(const char *data, std::size_t size, char *buf, std::size_t capacity,
                                std::size_t *filled) {
    const char *in = data;
    const char *const end = data + size;
    char *out = buf;
    char *const outEnd = buf + capacity;
    const __m256i lfs = _mm256_set1_epi8(LF);
    // Pairs of blocks. After each LF the rest of its block is stored again,
    // one byte on, with the CR before it; the second block is stored only
    // once the first one's LFs have moved the output on. A pair of LFs
    // writes up to 159 bytes past where its output starts and reads up to 94
    // bytes past its start: the pairs that surely have that room are done
    // without looking at either bound. They are counted by an index that
    // rises to zero, from the ends of the input and output of those pairs,
    // so that a block costs no pointer updates and the loop one add.
    while (end - in >= 95 && outEnd - out >= 160) {
        const std::ptrdiff_t byInput = (end - in - 95) / 64, byOutput = (outEnd - out - 160) / 128;
        const std::ptrdiff_t span = 64 * ((byInput < byOutput ? byInput : byOutput) + 1);
        const char *const inStop = in + span;
        char *outStop = out + span;  // moves on by one with each CR added
        std::ptrdiff_t i = -span;
        do {
            const __m256i first = load(inStop + i);
            store(outStop + i, first);
            expandLfs<0>(inStop, outStop, i, _mm256_cmpeq_epi8(first, lfs));
            const __m256i second = load(inStop + i + 32);
            store(outStop + i + 32, second);
            expandLfs<32>(inStop, outStop, i, _mm256_cmpeq_epi8(second, lfs));
            i += 64;
        } while (i != 0);
        in = inStop;
        out = outStop;
    }
    // The last blocks one at a time (up to 95 bytes stored past the
    // output's start, 62 read past the input's).
    const auto blocks = [&lfs](const char *from, const char *stop, char *to) KIV_AVX2 {
        for (; from < stop; from += 32, to += 32) {
            const __m256i block = load(from);
            store(to, block);
            unsigned lf = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, lfs)));
            for (; lf != 0; lf = _blsr_u32(lf)) {
                const unsigned k = _tzcnt_u32(lf);
                to[k] = CR;
                ++to;
                store(to + k, load(from + k));
            }
        }
        return to;
    };
    const std::size_t rest = static_cast<std::size_t>(end - in);
    if (rest < 95 && static_cast<std::size_t>(outEnd - out) >= 2 * rest) {
        // Fewer bytes than the blocks read: expanded from a copy padded with
        // zeros (which expand to themselves), into a copy of the output.
        // Cheaper than a byte at a time, for the end of every large write.
        alignas(32) char from[128] = {};
        alignas(32) char to[224];
        std::memcpy(from, in, rest);
        const std::size_t whole = (rest + 31) & ~std::size_t{31};
        const std::size_t made = static_cast<std::size_t>(blocks(from, from + whole, to) - to) - (whole - rest);
        std::memcpy(out, to, made);
        *filled = static_cast<std::size_t>(out - buf) + made;
        return size;
    }
    const char *const stop = in + ((end - in >= 63 ? end - in - 63 : -32) & ~std::ptrdiff_t{31}) + 32;
    while (in < stop && outEnd - out >= 95) {
        out = blocks(in, in + 32, out);
        in += 32;
    }
    return expandTail(data, in, end, buf, out, outEnd, filled);
}

}  // namespace

const Implementation avx2{receiveAvx2, expandAvx2};

}  // namespace kiv::os::posix::text_codec
#endif
