// _write on a text-mode descriptor: every LF goes out as CR LF; the result
// counts the caller's bytes. A binary descriptor's data, and data without
// LF, go to the pipe straight from the caller's buffer; other data is
// expanded into the descriptor's own buffer, one system call per buffer.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "fd_util.h"
#include "text/descriptors.h"
#include "text/sigpipe_shield.h"
#include "text/text_codec.h"
#include "waits/pipe_wait.h"

namespace kiv::os::posix {
namespace {

// Puts data into the pipe, waiting while it is full; returns the bytes put,
// fewer than size when the reader is gone or the descriptor is being closed.
std::size_t putAll(Descriptor &d, int fd, const char *data, std::size_t size, SigpipeShield &shield) {
    std::size_t put = 0;
    while (put < size) {
        const ssize_t n = retryOnInterrupt([&] { return write(fd, data + put, size - put); });
        if (n >= 0) {
            put += static_cast<std::size_t>(n);
            // A short write means the pipe is full now: asking again would
            // only fail with EAGAIN, so wait for room straight away.
            if (put < size && !waitForPipe(d, fd, POLLOUT)) break;
        } else if (errno == EAGAIN) {
            if (!waitForPipe(d, fd, POLLOUT)) break;
        } else {
            if (errno == EPIPE) shield.noteBrokenPipe();
            break;
        }
    }
    return put;
}

// Of an expansion whose first put bytes are in the pipe, the caller's bytes
// that are wholly in: each LF in it stands for a CR LF pair, and an added CR
// whose LF did not go in does not count.
std::size_t sourceBytesIn(const char *expanded, std::size_t filled, std::size_t put) {
    std::size_t lfs = 0;
    const char *const end = expanded + put;
    for (const char *at = expanded;
         (at = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr;
         ++at)
        ++lfs;
    const bool cutPair = put > 0 && put < filled && expanded[put - 1] == '\r' && expanded[put] == '\n';
    return put - lfs - (cutPair ? 1 : 0);
}

// Expands data[0..size) into buf up to its capacity; returns the bytes of
// data consumed and sets *filled to the bytes of buf used.
std::size_t expand(const char *data, std::size_t size, char *buf, std::size_t *filled) {
    return text_codec::expand(data, size, buf, kWriteBuffer, filled);
}

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

int _write(int fd, const void *data, unsigned int count) {
    using namespace posix;
    Descriptor *slot = descriptorSlot(fd, false);
    if (slot == nullptr || (data == nullptr && count > 0)) {
        errno = slot == nullptr ? EBADF : EINVAL;
        return -1;
    }
    std::lock_guard<SmallLock> guard(slot->lock);
    if (!slot->open || !slot->writable) {
        errno = EBADF;
        return -1;
    }
    if (count == 0) return 0;
    if (slot->closing) {
        errno = EBADF;
        return -1;
    }
    const std::size_t size = count > INT_MAX ? INT_MAX : count;
    const char *bytes = static_cast<const char *>(data);
    // Every path answers the same: the caller's bytes that went into the
    // pipe, or -1 when none did.
    const auto result = [](std::size_t done) { return done > 0 ? static_cast<int>(done) : -1; };
    SigpipeShield shield;
    if (slot->binary || std::memchr(bytes, '\n', size) == nullptr)
        return result(putAll(*slot, fd, bytes, size, shield));
    if (slot->buffer == nullptr) {
        slot->buffer = static_cast<char *>(heapAllocate(kWriteBuffer));
        if (slot->buffer == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (!slot->grown) {
        slot->grown = true;
        fcntl(fd, F_SETPIPE_SZ, kGrownPipe);  // a refusal leaves the pipe as it was
    }
    std::size_t done = 0;
    while (done < size) {
        std::size_t filled = 0;
        const std::size_t chunk = size - done < kWriteChunk ? size - done : kWriteChunk;
        const std::size_t used = expand(bytes + done, chunk, slot->buffer, &filled);
        const std::size_t put = putAll(*slot, fd, slot->buffer, filled, shield);
        if (put < filled) return result(done + sourceBytesIn(slot->buffer, filled, put));
        done += used;
    }
    return static_cast<int>(size);
}

}  // namespace kiv::os
