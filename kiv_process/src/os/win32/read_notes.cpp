// Reads through the runtime, noting a text-mode descriptor whose data has
// ended.
#include <atomic>
#include <cstring>

#include "read_notes.h"
#include "win32_os.h"

namespace kiv::os {
namespace {

// The runtime's descriptors are small numbers; one beyond these is not noted
// (a wait for it looks at the pipe alone).
constexpr int kNoted = 2048;
constexpr unsigned char kText = 1;
constexpr unsigned char kAnswersAtOnce = 2;
std::atomic<unsigned char> notes[kNoted];
// A text read here may be two reads of the runtime, which another thread's
// read must not come between: reads of one descriptor take turns, as the
// runtime's own do. All zero is an unlocked SRW lock.
SRWLOCK reading[kNoted];

bool noted(int fd) { return fd >= 0 && fd < kNoted; }

bool isText(int fd) { return noted(fd) && (notes[fd].load(std::memory_order_relaxed) & kText) != 0; }

HANDLE pipeOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Copies into buffer what the pipe holds, up to count bytes, without taking
// it; the bytes copied, 0 for an empty pipe (or one that cannot be looked at).
DWORD peek(int fd, char *buffer, unsigned int count) {
    DWORD peeked = 0;
    if (!PeekNamedPipe(pipeOf(fd), buffer, count, &peeked, nullptr, nullptr)) return 0;
    return peeked;
}

// The runtime's text read ends the data at a 0x1A and answers 0 at once from
// then on, while the pipe may stay open and empty, and nothing tells from
// outside whether it met one: the bytes it will read are looked at first.
// A read of count bytes takes the pipe's first bytes, so a 0x1A among the
// first count bytes held ends the data, or stays in the pipe for the next
// read, which the pipe then shows. An empty pipe cannot be looked at before
// the read waits on it: one byte is waited for, and the bytes that came with
// it are looked at before they are read.
int textRead(int fd, char *buffer, unsigned int count, bool *atOnce) {
    int got = 0;
    if (peek(fd, buffer, 1) == 0) {
        got = ::_read(fd, buffer, 1);
        *atOnce = got == 0;
        if (got <= 0 || count == 1) return got;
    }
    const DWORD peeked = peek(fd, buffer + got, count - static_cast<unsigned int>(got));
    if (peeked == 0) return got;  // nothing more has come yet
    const bool ends = std::memchr(buffer + got, 0x1A, peeked) != nullptr;
    const int more = ::_read(fd, buffer + got, count - static_cast<unsigned int>(got));
    if (more < 0) return got > 0 ? got : more;
    *atOnce = ends || more == 0;  // a 0 for bytes that were there: a 0x1A first
    return got + more;
}

}  // namespace

void noteOpened(int fd, bool text) {
    if (noted(fd)) notes[fd].store(text ? kText : 0, std::memory_order_relaxed);
}

bool readAnswersAtOnce(int fd) {
    return noted(fd) && (notes[fd].load(std::memory_order_relaxed) & kAnswersAtOnce) != 0;
}

int _read(int fd, void *buffer, unsigned int count) {
    if (!isText(fd) || count == 0) return ::_read(fd, buffer, count);
    // A 0 for a count above 0 is the end of the data or a 0x1A; after a
    // 0x1A the pipe may still be open and empty, yet every later read gives 0
    // at once. (The byte kept after a trailing CR is not such a case: the
    // runtime's next read delivers it only together with more data or the
    // end, which the pipe shows.)
    AcquireSRWLockExclusive(&reading[fd]);
    bool atOnce = false;
    const int got = textRead(fd, static_cast<char *>(buffer), count, &atOnce);
    notes[fd].store(atOnce ? kText | kAnswersAtOnce : kText, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&reading[fd]);
    return got;
}

}  // namespace kiv::os
