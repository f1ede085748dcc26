// _read on a text-mode descriptor: CR LF becomes LF, a trailing CR waits for
// the next byte to decide, and 0x1A ends the data. A binary descriptor
// delivers what the pipe holds. The bytes are read into
// the caller's buffer and translated there, in place.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "fd_util.h"
#include "handles/handle.h"
#include "text/descriptor.h"
#include "text/text_codec.h"

namespace kiv::os::posix {
namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

// Decides a CR that was the last byte obtained: one more byte is read (the
// read waits for it). Returns the byte to deliver for the CR.
char decideTrailingCr(Descriptor &d, int fd) {
    unsigned char next = 0;
    const long got = readWaiting(d, fd, &next, 1);
    if (got != 1) return CR;  // end of data (or an error): the CR stands
    if (next == LF) return LF;
    d.pending = next;
    return CR;
}

// Translates the n raw bytes at buf in place; returns the bytes delivered.
std::size_t translate(Descriptor &d, int fd, char *buf, std::size_t n) {
    const text_codec::Received r = text_codec::receive(buf, n);
    if (r.ended) d.ended = true;
    if (r.trailingCr) buf[r.length - 1] = decideTrailingCr(d, fd);
    return r.length;
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

int _read(int fd, void *buffer, unsigned int count) {
    using namespace posix;
    Descriptor *slot = descriptorSlot(fd, false);
    if (slot == nullptr || buffer == nullptr) {
        errno = slot == nullptr ? EBADF : EINVAL;
        return -1;
    }
    std::lock_guard<SmallLock> guard(slot->lock);
    if (!slot->open) {
        errno = EBADF;
        return -1;
    }
    // A direction being closed reads as ended.
    if (count == 0 || slot->ended || slot->closing) return 0;
    const std::size_t want = count > INT_MAX ? INT_MAX : count;
    char *buf = static_cast<char *>(buffer);
    if (slot->binary) {
        const long got = readWaiting(*slot, fd, buf, want);
        return got < 0 ? -1 : static_cast<int>(got);
    }
    std::size_t n = 0;
    if (slot->pending >= 0) {
        buf[n++] = static_cast<char>(slot->pending);
        slot->pending = -1;
    }
    if (n == 0) {
        const long got = readWaiting(*slot, fd, buf, want);
        if (got < 0) return -1;
        n = static_cast<std::size_t>(got);
    } else if (n < want) {
        // With a kept byte in hand the read must not wait for more: the fd
        // is non-blocking, so this takes only what is there.
        const ssize_t got = retryOnInterrupt([&] { return read(fd, buf + n, want - n); });
        if (got > 0) n += static_cast<std::size_t>(got);
    }
    if (n == 0) return 0;
    return static_cast<int>(translate(*slot, fd, buf, n));
}

}  // namespace kiv::os
