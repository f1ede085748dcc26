// The text-mode rules, driven below the process boundary: a pipe made here,
// raw bytes on one end, the runtime's descriptor calls on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "test_support.h"
#if !defined(_WIN32)
#include "text/text_codec.h"
#endif

using namespace kiv::os;

namespace {

#if defined(_WIN32)
void onEachCodecPath(const std::function<void()> &fn) { fn(); }
#else
namespace codec = kiv::os::posix::text_codec;

const char *nameOf(codec::Path path) {
    switch (path) {
    case codec::Path::Portable: return "portable";
    case codec::Path::Sse2: return "SSE2";
    case codec::Path::Avx2: return "AVX2";
    }
    return "?";
}

// Runs fn with each codec path this processor runs made current in turn
// (the portable and SSE2 ones stand for processors without AVX2).
void onEachCodecPath(const std::function<void()> &fn) {
    const codec::Path was = codec::testing::inUse();
    for (codec::Path path : {codec::Path::Portable, codec::Path::Sse2, codec::Path::Avx2}) {
        if (!codec::testing::use(path)) {
            std::printf("this processor cannot run the %s path: not tested\n", nameOf(path));
            continue;
        }
        SCOPED_TRACE(nameOf(path));
        fn();
    }
    codec::testing::use(was);
}
#endif

struct Pipe {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    Pipe() { EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0)); }
    ~Pipe() {
        if (readEnd != nullptr) CloseHandle(readEnd);
        if (writeEnd != nullptr) CloseHandle(writeEnd);
    }
    // The descriptor takes the handle over.
    int wrap(HANDLE *end) {
        const int fd = kiv::os::_open_osfhandle(reinterpret_cast<intptr_t>(*end), _O_TEXT);
        EXPECT_GT(fd, 2);
        *end = nullptr;
        return fd;
    }
};

std::string textRead(int fd, int count) {
    std::string buf(static_cast<size_t>(count), '\0');
    const int n = kiv::os::_read(fd, &buf[0], static_cast<unsigned>(count));
    if (n < 0) return "<error>";
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// One step of a read case: raw bytes into the pipe, the writer's end
// closed, or a text-mode read of `count` bytes that must deliver `bytes`.
struct Step {
    enum Kind { Write, CloseWriter, Read, PipeHolds } kind;
    std::string bytes;
    int count = 0;
};
Step W(std::string b) { return {Step::Write, std::move(b), 0}; }
Step EndOfData() { return {Step::CloseWriter, "", 0}; }
Step R(int count, std::string b) { return {Step::Read, std::move(b), count}; }
Step Untouched(std::string b) { return {Step::PipeHolds, std::move(b), 0}; }

struct ReadCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const ReadCase &c) { return os << c.name; }
    std::vector<Step> steps;
};

void deliversTheTranslatedBytes(const ReadCase &c) {
    Pipe pipe;
    const HANDLE reader = pipe.readEnd;  // owned by the descriptor from here
    const int fd = pipe.wrap(&pipe.readEnd);
    for (const Step &step : c.steps) {
        switch (step.kind) {
        case Step::Write: kivtest::rawWrite(pipe.writeEnd, step.bytes); break;
        case Step::CloseWriter:
            CloseHandle(pipe.writeEnd);
            pipe.writeEnd = nullptr;
            break;
        case Step::Read: EXPECT_EQ(kivtest::hex(textRead(fd, step.count)), kivtest::hex(step.bytes)); break;
        case Step::PipeHolds:
            // The descriptor did not read these: they are still in the pipe.
            ASSERT_EQ(kivtest::rawAvailable(reader), step.bytes.size());
            EXPECT_EQ(kivtest::rawRead(reader, step.bytes.size()), step.bytes);
            break;
        }
    }
    EXPECT_EQ(_close(fd), 0);
}

class TextModeRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TextModeRead, DeliversTheTranslatedBytes) {
    onEachCodecPath([] { deliversTheTranslatedBytes(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(
    TextMode, TextModeRead,
    ::testing::Values(
        ReadCase{"CrLfBecomesLf", {W("x\r\ny"), R(10, "x\ny")}},
        ReadCase{"LoneCrStays", {W("x\ry"), R(10, "x\ry")}},
        ReadCase{"CrCrLf", {W("a\r\r\nb"), R(10, "a\r\nb")}},
        ReadCase{"LfAloneStays", {W("a\nb\n"), R(10, "a\nb\n")}},
        // The count makes CR the last byte a read obtains: it looks one further.
        ReadCase{"TrailingCrThenLf", {W("x\r\ny"), R(2, "x\n"), R(10, "y")}},
        ReadCase{"TrailingCrThenOtherKept", {W("x\ryz"), R(2, "x\r"), R(10, "yz")}},
        ReadCase{"TrailingCrThenCrLf", {W("a\r\r\nb"), R(2, "a\r"), R(10, "\nb")}},
        ReadCase{"KeptByteComesFirst", {W("x\ry"), R(2, "x\r"), EndOfData(), R(10, "y"), R(10, "")}},
        ReadCase{"TrailingCrAtEndOfData", {W("x\r"), EndOfData(), R(10, "x\r"), R(10, "")}},
        ReadCase{"CrLfAcrossCountOfOne", {W("\r\n\r\n"), R(1, "\n"), R(1, "\n")}},
        ReadCase{"EndOfDataByte", {W("ab\x1a" "cd"), R(10, "ab"), R(10, ""), W("more"), R(10, ""),
                                   Untouched("more")}},
        ReadCase{"EndOfDataByteFirst", {W("\x1a" "ab"), R(10, ""), R(10, "")}},
        ReadCase{"CrThenEndOfDataByte", {W("a\r\x1a"), R(10, "a\r"), R(10, "")}},
        ReadCase{"TrailingCrThenEndOfDataByte", {W("a\r\x1a" "b"), R(2, "a\r"), R(10, "")}},
        ReadCase{"CountZero", {W("abc"), R(0, ""), R(10, "abc")}},
        ReadCase{"EndOfPipe", {W("abc"), EndOfData(), R(10, "abc"), R(10, ""), R(10, "")}}),
    [](const ::testing::TestParamInfo<ReadCase> &param) { return std::string(param.param.name); });

struct WriteCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const WriteCase &c) { return os << c.name; }
    std::string data;
    std::string inPipe;
};

class TextModeWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TextModeWrite, ExpandsLfAndCountsTheCallersBytes) {
    onEachCodecPath([] {
        const WriteCase &c = GetParam();
        Pipe pipe;
        const int fd = pipe.wrap(&pipe.writeEnd);
        EXPECT_EQ(_write(fd, c.data.data(), static_cast<unsigned>(c.data.size())), static_cast<int>(c.data.size()));
        EXPECT_EQ(_close(fd), 0);
        std::string got;
        for (std::string more; !(more = kivtest::rawRead(pipe.readEnd, 4096)).empty();) got += more;
        EXPECT_EQ(kivtest::hex(got), kivtest::hex(c.inPipe));
    });
}

INSTANTIATE_TEST_SUITE_P(
    TextMode, TextModeWrite,
    ::testing::Values(WriteCase{"LfBecomesCrLf", "a\nb", "a\r\nb"},
                      WriteCase{"CrLfGetsAnotherCr", "x\r\ny", "x\r\r\ny"},
                      WriteCase{"EndOfDataByteIsOrdinary", "a\x1a" "b\n", "a\x1a" "b\r\n"},
                      WriteCase{"OnlyLfs", "\n\n\n", "\r\n\r\n\r\n"},
                      WriteCase{"NoLf", "plain", "plain"},
                      WriteCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<WriteCase> &param) { return std::string(param.param.name); });

// Lines of every length from 0 to 199, LF-terminated, so that line ends fall
// on every position of any internal buffer.
std::string varyingLines(size_t count, const char *ending) {
    std::string text;
    for (size_t line = 0, length = 0; line < count; ++line, length = (length + 1) % 200) {
        text.append(length, static_cast<char>('a' + length % 26));
        text += ending;
    }
    return text;
}

TEST(TextMode, WriteMuchLargerThanThePipe) {
    onEachCodecPath([] {
        const std::string data = varyingLines(80000, "\n");
        const std::string expected = varyingLines(80000, "\r\n");
        Pipe pipe;
        const int fd = pipe.wrap(&pipe.writeEnd);
        std::string got;
        std::thread reader([&] {
            for (std::string more; !(more = kivtest::rawRead(pipe.readEnd, 65536)).empty();) got += more;
        });
        EXPECT_EQ(_write(fd, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
        EXPECT_EQ(_close(fd), 0);
        reader.join();
        EXPECT_TRUE(got == expected) << "sizes " << got.size() << " and " << expected.size();
    });
}

TEST(TextMode, ReadMuchLargerThanThePipe) {
    onEachCodecPath([] {
        const std::string raw = varyingLines(80000, "\r\n") + "\r";
        const std::string expected = varyingLines(80000, "\n") + "\r";
        Pipe pipe;
        const int fd = pipe.wrap(&pipe.readEnd);
        std::thread writer([&] {
            kivtest::rawWrite(pipe.writeEnd, raw);
            CloseHandle(pipe.writeEnd);
            pipe.writeEnd = nullptr;
        });
        std::string got;
        // Counts that cycle through odd sizes make reads end on CRs often.
        const int counts[] = {1 << 20, 65536, 4093, 3, 1, 80, 81};
        for (size_t i = 0;; ++i) {
            const std::string part = textRead(fd, counts[i % 7]);
            ASSERT_NE(part, "<error>");
            if (part.empty()) break;
            got += part;
        }
        writer.join();
        EXPECT_TRUE(got == expected) << "sizes " << got.size() << " and " << expected.size();
        EXPECT_EQ(_close(fd), 0);
    });
}

TEST(TextMode, ReadEndingInCrWaitsForTheNextByte) {
    Pipe pipe;
    const int fd = pipe.wrap(&pipe.readEnd);
    kivtest::rawWrite(pipe.writeEnd, "x\r");
    std::atomic<bool> returned{false};
    std::string got;
    std::thread reader([&] {
        got = textRead(fd, 10);
        returned = true;
    });
    kivtest::sleepMs(100);
    EXPECT_FALSE(returned) << "the read decided the CR before the next byte came";
    kivtest::rawWrite(pipe.writeEnd, "\ny");
    reader.join();
    EXPECT_EQ(got, "x\n");
    EXPECT_EQ(textRead(fd, 10), "y");
    EXPECT_EQ(_close(fd), 0);
}

TEST(TextMode, ClosedOrForeignDescriptorsFail) {
    Pipe pipe;
    const int fd = pipe.wrap(&pipe.readEnd);
    char c = 0;
    EXPECT_EQ(_write(fd, "x", 1), -1) << "a read end cannot be written";
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(kiv::os::_read(fd, &c, 1), -1);
    EXPECT_EQ(_close(fd), -1);
}

// Through the runtime's buffered stream over a text-mode descriptor, as a
// host reads the From stream: the same rules whatever the sizes of the
// host's requests, wherever the stream's own buffer and the pipe's reads cut
// the data, and with line reads and block reads mixed.
struct StreamReadCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const StreamReadCase &c) { return os << c.name; }
    // Written one at a time, with a pause between, so that each ends a pipe
    // read; then the writer's end is closed.
    std::vector<std::string> chunks;
    // n > 0: fread of n bytes; n < 0: fgets into -n bytes. Whatever is left
    // afterwards is read with fread to the end.
    std::vector<int> requests;
    std::string delivered;
};

std::string throughTheStream(std::FILE *stream, const std::vector<int> &requests) {
    std::string got;
    std::vector<char> buf(1 << 20);
    for (const int n : requests) {
        if (n > 0) {
            got.append(buf.data(), std::fread(buf.data(), 1, static_cast<size_t>(n), stream));
        } else if (std::fgets(buf.data(), -n, stream) != nullptr) {
            got += buf.data();
        }
    }
    for (size_t n; (n = std::fread(buf.data(), 1, 4093, stream)) > 0;) got.append(buf.data(), n);
    return got;
}

class TextModeStreamRead : public ::testing::TestWithParam<StreamReadCase> {};

TEST_P(TextModeStreamRead, DeliversTheTranslatedBytes) {
    onEachCodecPath([] {
        const StreamReadCase &c = GetParam();
        Pipe pipe;
        const int fd = pipe.wrap(&pipe.readEnd);
        std::FILE *stream = _fdopen(fd, "r");
        ASSERT_NE(stream, nullptr);
        std::thread writer([&] {
            for (const std::string &chunk : c.chunks) {
                kivtest::rawWrite(pipe.writeEnd, chunk);
                kivtest::sleepMs(30);
            }
            CloseHandle(pipe.writeEnd);
            pipe.writeEnd = nullptr;
        });
        const std::string got = throughTheStream(stream, c.requests);
        writer.join();
        EXPECT_EQ(std::fclose(stream), 0);
        if (got.size() < 200 && c.delivered.size() < 200) {
            EXPECT_EQ(kivtest::hex(got), kivtest::hex(c.delivered));
        } else {
            EXPECT_TRUE(got == c.delivered) << "sizes " << got.size() << " and " << c.delivered.size();
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    TextMode, TextModeStreamRead,
    ::testing::Values(
        StreamReadCase{"LargeReadWaitsOutACrEndingAPipeRead", {"abc\r", "\ndef\r", "\r\n"}, {1 << 20},
                       "abc\ndef\r\n"},
        StreamReadCase{"LineReadsAroundACrEndingAPipeRead", {"one\r", "\ntwo\r\n"}, {-64, 2, -64}, "one\ntwo\n"},
        StreamReadCase{"BlockReadThenLineReadAcrossCrLf", {"ab\r", "\ncd\r\nef"}, {2, -64, -64}, "ab\ncd\nef"},
        StreamReadCase{"CrLfOnEveryBufferEdge", {varyingLines(3000, "\r\n")}, {7777, -100, 65536, -1000, 1, 131072},
                       varyingLines(3000, "\n")},
        StreamReadCase{"EndByteInsideALargeRead", {"a\r\nb\x1a" "cd\r\n", "more\r\n"}, {1 << 20, 10}, "a\nb"},
        StreamReadCase{"EndByteInTheNextPipeRead", {"a\r", "\x1a" "b"}, {1 << 20}, "a\r"},
        StreamReadCase{"LoneCrAtTheEnd", {"x\r"}, {1 << 20}, "x\r"}),
    [](const ::testing::TestParamInfo<StreamReadCase> &param) { return std::string(param.param.name); });

#if !defined(_WIN32)
// The codec alone, on each path, against the rules written out byte by byte
// here: buffers long enough for every block size, with CR, LF and 0x1A put
// on both sides of every block edge.

struct Reference {
    std::string bytes;
    bool ended = false;
    bool trailingCr = false;
};

Reference receiveByRule(const std::string &raw) {
    Reference r;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\x1a') {
            r.ended = true;
            break;
        }
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        r.bytes += c;
    }
    r.trailingCr = !r.ended && !raw.empty() && raw.back() == '\r';
    return r;
}

// The expansion of data that fits in capacity, byte by byte, each byte
// wanting room for two; and the bytes of data it took.
std::string expandByRule(const std::string &data, size_t capacity, size_t *consumed) {
    std::string out;
    size_t i = 0;
    for (; i < data.size() && capacity - out.size() >= 2; ++i) {
        if (data[i] == '\n') out += '\r';
        out += data[i];
    }
    *consumed = i;
    return out;
}

void checkReceive(const std::string &raw) {
    const Reference expected = receiveByRule(raw);
    std::string buf = raw;
    const codec::Received got = codec::receive(&buf[0], buf.size());
    ASSERT_EQ(kivtest::hex(buf.substr(0, got.length)), kivtest::hex(expected.bytes)) << "from " << kivtest::hex(raw);
    EXPECT_EQ(got.ended, expected.ended) << kivtest::hex(raw);
    EXPECT_EQ(got.trailingCr, expected.trailingCr) << kivtest::hex(raw);
}

void checkExpand(const std::string &data, size_t capacity) {
    size_t wantConsumed = 0;
    const std::string expected = expandByRule(data, capacity, &wantConsumed);
    // Guard bytes after the capacity catch a store past it.
    std::string out(capacity + 64, '#');
    size_t filled = 0;
    const size_t consumed = codec::expand(data.data(), data.size(), &out[0], capacity, &filled);
    ASSERT_EQ(consumed, wantConsumed) << kivtest::hex(data) << " into " << capacity;
    ASSERT_EQ(kivtest::hex(out.substr(0, filled)), kivtest::hex(expected)) << "into " << capacity;
    EXPECT_EQ(out.substr(capacity), std::string(64, '#')) << "stored past the capacity";
}

struct Motif {
    const char *name;
    std::string bytes;
};

TEST(TextModeCodec, MotifsAcrossEveryBlockEdgeOnEveryPath) {
    const Motif motifs[] = {
        {"CrLf", "\r\n"},
        {"LoneCr", "\rx"},
        {"CrCrLf", "\r\r\n"},
        {"TwoCrLfs", "\r\nab\r\n"},
        {"CrLfRun", "\r\n\r\n\r\n\r\n\r\n"},
        {"LfCr", "\n\r"},
        {"EndByte", "\x1a" "after\r\n"},
        {"CrThenEndByte", "\r\x1a"},
        {"CrLfThenEndByte", "\r\n\x1a\r\n"},
        {"Lfs", "\n\n\n"},
        {"CrAtEnd", "\r"},
    };
    onEachCodecPath([&] {
        for (const Motif &m : motifs) {
            SCOPED_TRACE(m.name);
            for (size_t before = 0; before <= 100; ++before) {
                for (size_t after : {0, 1, 2, 15, 16, 17, 31, 32, 33, 34, 64, 100}) {
                    std::string text(before, 'a');
                    text += m.bytes;
                    text.append(after, 'b');
                    checkReceive(text);
                    if (::testing::Test::HasFatalFailure()) return;
                    checkExpand(text, 2 * text.size() + 2);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    });
}

TEST(TextModeCodec, RandomBuffersAgreeWithTheRulesOnEveryPath) {
    unsigned long long state = 0x9e3779b97f4a7c15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned>(state >> 11);
    };
    std::vector<std::string> buffers;
    for (int i = 0; i < 3000; ++i) {
        std::string b(next() % 400, 'x');
        // Dense marks in some buffers, one every few dozen bytes in others
        // (the common case for lines of text).
        const unsigned spacing = i % 2 == 0 ? 3 : 20 + next() % 80;
        for (char &c : b) {
            if (next() % spacing != 0) continue;
            const unsigned pick = next() % 16;
            c = pick < 7 ? '\r' : pick < 14 ? '\n' : pick < 15 ? '\x1a' : static_cast<char>(0x8d);
        }
        buffers.push_back(b);
    }
    onEachCodecPath([&] {
        for (const std::string &b : buffers) {
            checkReceive(b);
            if (::testing::Test::HasFatalFailure()) return;
            // Full room, and room that runs out somewhere inside.
            checkExpand(b, 2 * b.size() + 2);
            checkExpand(b, 2 + next() % (2 * b.size() + 1));
            if (::testing::Test::HasFatalFailure()) return;
        }
    });
}
#endif

}  // namespace
