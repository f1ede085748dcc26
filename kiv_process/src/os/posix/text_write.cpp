// _write on a text-mode descriptor: every LF goes out as CR LF; the result
// counts the caller's bytes. Data without LF goes to the pipe straight from
// the caller's buffer; other data is expanded into the descriptor's own
// buffer, one system call per buffer.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "descriptor.h"
#include "fd_util.h"
#include "text_codec.h"

namespace kiv::os::posix {
namespace {

// A write to a pipe whose reader is gone raises SIGPIPE, which would end a
// host that keeps the default action. The signal is blocked in this thread
// for the call, and one that the call raised is consumed before the mask
// comes back; one that was pending before is left alone. The host's
// dispositions are never touched.
//
// A SIGPIPE can only be pending for this thread beforehand if the thread
// already blocked it (else it would have been delivered), so the pending
// set is read only then: two system calls per write either way.
class SigpipeShield {
public:
    SigpipeShield() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &saved_);
        hostBlocks_ = sigismember(&saved_, SIGPIPE) == 1;
        if (hostBlocks_) {
            sigset_t pending;
            sigpending(&pending);
            wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~SigpipeShield() {
        if (raised_ && !wasPending_) {
            const timespec noWait{0, 0};
            retryOnInterrupt([&] { return sigtimedwait(&pipeOnly_, nullptr, &noWait); });
        }
        if (!hostBlocks_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    void noteBrokenPipe() { raised_ = true; }
    SigpipeShield(const SigpipeShield &) = delete;
    SigpipeShield &operator=(const SigpipeShield &) = delete;

private:
    sigset_t pipeOnly_;
    sigset_t saved_;
    bool hostBlocks_ = false;
    bool wasPending_ = false;
    bool raised_ = false;
};

bool writeAll(int fd, const char *data, std::size_t size, SigpipeShield &shield) {
    while (size > 0) {
        const ssize_t put = retryOnInterrupt([&] { return write(fd, data, size); });
        if (put < 0) {
            if (errno == EPIPE) shield.noteBrokenPipe();
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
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
    std::lock_guard<std::mutex> guard(slot->lock);
    if (!slot->open || slot->buffer == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (count == 0) return 0;
    const std::size_t size = count > INT_MAX ? INT_MAX : count;
    const char *bytes = static_cast<const char *>(data);
    SigpipeShield shield;
    if (std::memchr(bytes, '\n', size) == nullptr)
        return writeAll(fd, bytes, size, shield) ? static_cast<int>(size) : -1;
    std::size_t done = 0;  // caller's bytes whose expansion is wholly in the pipe
    while (done < size) {
        std::size_t filled = 0;
        const std::size_t chunk = size - done < kWriteChunk ? size - done : kWriteChunk;
        const std::size_t used = expand(bytes + done, chunk, slot->buffer, &filled);
        if (!writeAll(fd, slot->buffer, filled, shield)) return done > 0 ? static_cast<int>(done) : -1;
        done += used;
    }
    return static_cast<int>(size);
}

}  // namespace kiv::os
