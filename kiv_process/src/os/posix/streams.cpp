// _fdopen: a real buffered FILE whose reads and writes go through _read and
// _write, so that text mode holds through streams too, and whose fclose
// closes the descriptor (and with it the pipe) exactly once.
#include <climits>
#include <cstdint>
#include <cstdio>

#include "descriptor.h"

namespace kiv::os::posix {
namespace {

int fdOf(void *cookie) { return static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)); }

unsigned int clampCount(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size); }

ssize_t readCookie(void *cookie, char *buf, std::size_t size) {
    return _read(fdOf(cookie), buf, clampCount(size));
}

ssize_t writeCookie(void *cookie, const char *buf, std::size_t size) {
    const int put = _write(fdOf(cookie), buf, clampCount(size));
    return put < 0 ? 0 : put;  // the stream takes 0 as the error
}

int closeCookie(void *cookie) { return _close(fdOf(cookie)) == 0 ? 0 : EOF; }

// As large as a pipe's capacity, so a stream moves a pipe-full per call.
constexpr std::size_t kStreamBuffer = 64 * 1024;

}  // namespace
}  // namespace kiv::os::posix

namespace kiv::os {

std::FILE *_fdopen(int fd, const char *mode) {
    using namespace posix;
    Descriptor *slot = descriptorSlot(fd, false);
    if (slot == nullptr || mode == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(slot->lock);
        if (!slot->open) {
            errno = EBADF;
            return nullptr;
        }
    }
    const cookie_io_functions_t io{readCookie, writeCookie, nullptr, closeCookie};
    std::FILE *stream = fopencookie(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)), mode, io);
    if (stream != nullptr) setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
    return stream;
}

}  // namespace kiv::os
