// Fuzzes the text-mode read and write paths below the process boundary: a
// pipe made here, raw writes in random chunks, text reads of random counts,
// each checked against a model of the byte rules written separately here.
//
// The input: one byte choosing the codec path (portable, SSE2, AVX2; one
// the processor lacks falls back to the portable one), then operations of
// one byte each with their arguments. Sizes are two bytes, up to a few
// thousand, so that reads and writes span many vector blocks and their
// edges fall anywhere:
//   0 mod 4: raw write, size, bytes      1 mod 4: text read, count
//   2 mod 4: close the writer            3 mod 4: text write, size, bytes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include <unistd.h>

#include "handles/handles.h"
#include "os/os.h"
#include "text/text_codec.h"

using namespace kiv::os;

namespace {

constexpr unsigned char CR = 0x0D, LF = 0x0A, END = 0x1A;

// What a text-mode descriptor must do, byte by byte.
struct Model {
    std::deque<unsigned char> pipe;
    bool writerOpen = true;
    int pending = -1;
    bool ended = false;

    // The raw bytes one read obtains (the kept byte first; with one in hand,
    // only what the pipe holds already), without taking them.
    size_t obtains(size_t count, bool *haveKept) const {
        *haveKept = pending >= 0;
        const size_t room = count - (*haveKept ? 1 : 0);
        return room < pipe.size() ? room : pipe.size();
    }

    bool wouldBlock(size_t count) const {
        if (count == 0 || ended) return false;
        bool kept = false;
        const size_t take = obtains(count, &kept);
        if (!kept && pipe.empty()) return writerOpen;
        std::string raw;
        if (kept) raw += static_cast<char>(pending);
        raw.append(pipe.begin(), pipe.begin() + static_cast<std::ptrdiff_t>(take));
        if (raw.find(static_cast<char>(END)) != std::string::npos) return false;
        // A trailing CR waits for one more byte.
        return static_cast<unsigned char>(raw.back()) == CR && pipe.size() == take && writerOpen;
    }

    std::string read(size_t count) {
        if (count == 0 || ended) return "";
        bool kept = false;
        const size_t take = obtains(count, &kept);
        std::string raw;
        if (kept) raw += static_cast<char>(pending);
        pending = -1;
        for (size_t i = 0; i < take; ++i) {
            raw += static_cast<char>(pipe.front());
            pipe.pop_front();
        }
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(raw[i]);
            if (c == END) {
                ended = true;
                break;
            }
            if (c != CR) {
                out += static_cast<char>(c);
            } else if (i + 1 < raw.size()) {
                if (static_cast<unsigned char>(raw[i + 1]) == LF) {
                    out += static_cast<char>(LF);
                    ++i;
                } else {
                    out += static_cast<char>(CR);
                }
            } else if (!pipe.empty()) {  // the CR was last: look one further
                const unsigned char next = pipe.front();
                pipe.pop_front();
                if (next == LF) {
                    out += static_cast<char>(LF);
                } else {
                    out += static_cast<char>(CR);
                    pending = next;
                }
            } else {
                out += static_cast<char>(CR);  // end of data
            }
        }
        return out;
    }
};

int fdOf(HANDLE h) { return static_cast<kiv::os::posix::Handle *>(h)->fd; }

void rawWrite(HANDLE h, const unsigned char *p, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fdOf(h), p, n);
        if (put <= 0) std::abort();
        p += put;
        n -= static_cast<size_t>(put);
    }
}

std::string textRead(int fd, size_t count) {
    std::string buf(count, '\0');
    const int got = _read(fd, &buf[0], static_cast<unsigned>(count));
    if (got < 0) std::abort();
    buf.resize(static_cast<size_t>(got));
    return buf;
}

// _write of data: the pipe must then hold data with every LF as CR LF. One
// pipe serves every run (each write is read back whole), so that a run
// costs few system calls.
void checkWrite(const unsigned char *data, size_t size) {
    static HANDLE r = nullptr;
    static int fd = -1;
    if (fd < 0) {
        HANDLE w = nullptr;
        if (!CreatePipe(&r, &w, nullptr, 0)) std::abort();
        fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_TEXT);
    }
    if (_write(fd, data, static_cast<unsigned>(size)) != static_cast<int>(size)) std::abort();
    std::string expected;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == LF) expected += static_cast<char>(CR);
        expected += static_cast<char>(data[i]);
    }
    std::string got(expected.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
        const ssize_t n = ::read(fdOf(r), &got[have], got.size() - have);
        if (n <= 0) std::abort();
        have += static_cast<size_t>(n);
    }
    if (got != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) std::abort();
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_TEXT);
    if (fd < 0) std::abort();
    Model model;
    size_t at = 0;
    auto next = [&]() -> unsigned { return at < size ? data[at++] : 0; };
    auto nextSize = [&]() -> size_t {
        const size_t low = next();
        return low | next() << 8;
    };
    namespace codec = kiv::os::posix::text_codec;
    const codec::Path paths[] = {codec::Path::Portable, codec::Path::Sse2, codec::Path::Avx2};
    if (!codec::testing::use(paths[next() % 3])) codec::testing::use(codec::Path::Portable);
    while (at < size) {
        const unsigned op = next();
        if (op % 4 == 0) {  // raw bytes into the pipe, never more than it holds
            size_t n = 1 + nextSize() % 4096;
            if (n > size - at) n = size - at;
            if (!model.writerOpen || model.pipe.size() + n > 60000) continue;
            rawWrite(writeEnd, data + at, n);
            model.pipe.insert(model.pipe.end(), data + at, data + at + n);
            at += n;
        } else if (op % 4 == 1) {  // a text read of a chosen count
            const size_t count = nextSize() % 4100;
            if (model.wouldBlock(count)) continue;
            if (textRead(fd, count) != model.read(count)) std::abort();
        } else if (op % 4 == 2) {
            if (model.writerOpen) CloseHandle(writeEnd);
            model.writerOpen = false;
        } else {  // the write path, on a pipe of its own
            size_t n = nextSize() % 4096;
            if (n > size - at) n = size - at;
            checkWrite(data + at, n);
            at += n;
        }
    }
    if (model.writerOpen) CloseHandle(writeEnd);
    model.writerOpen = false;
    // With the writer closed, an empty read is the end (of the pipe, or at a 0x1A).
    for (;;) {
        const std::string expected = model.read(64);
        if (textRead(fd, 64) != expected) std::abort();
        if (expected.empty()) break;
    }
    if (textRead(fd, 64) != "") std::abort();
    _close(fd);
    return 0;
}
