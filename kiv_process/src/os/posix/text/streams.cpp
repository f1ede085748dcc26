// _fdopen: a real buffered FILE whose reads and writes go through _read and
// _write, so that text mode holds through streams too, and whose fclose
// closes the descriptor (and with it the pipe) exactly once.
#include <climits>
#include <cstdint>
#include <cstdio>

#include "text/descriptors.h"

namespace kiv::os::posix {
namespace {

// As large as a pipe's capacity, so a stream moves a pipe-full per call.
// The C library takes a size only together with a buffer, so the stream's
// cookie owns one, freed when the stream closes. The C library moves every
// byte of a cookie stream's reads through it, however large the fread, and
// copies a write into it whenever it has room (only what remains after a
// full buffer goes to the cookie straight from the host's memory): no size
// or mode of the buffer avoids that copy without making each small write a
// system call, or keeping data back from a fflush, which reaches a cookie
// only as a write of the buffer.
constexpr std::size_t kStreamBuffer = 64 * 1024;
// Every byte a stream moves is copied into its buffer and out of it (by the
// kernel from or to the pipe, by the C library from or to the host's
// memory), and the codec reads it there in 32-byte vectors. The heap aligns
// to 16 bytes only, and a buffer that starts part-way into a cache line
// makes every other load of the codec, and every wide move of the copies,
// straddle two lines.
constexpr std::uintptr_t kCacheLine = 64;

struct Cookie {
    int fd;
    char *buffer;  // kStreamBuffer bytes in the cookie's own heap block, on a cache line
};

// One heap block holds the cookie and its buffer: freeing the cookie frees
// both.
Cookie *makeCookie(int fd) {
    void *block = heapAllocate(sizeof(Cookie) + kCacheLine - 1 + kStreamBuffer);
    if (block == nullptr) return nullptr;
    Cookie *cookie = static_cast<Cookie *>(block);
    const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(cookie + 1);
    cookie->fd = fd;
    cookie->buffer = reinterpret_cast<char *>((after + kCacheLine - 1) & ~(kCacheLine - 1));
    return cookie;
}

int fdOf(void *cookie) { return static_cast<Cookie *>(cookie)->fd; }

unsigned int clampCount(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size); }

ssize_t readCookie(void *cookie, char *buf, std::size_t size) {
    return _read(fdOf(cookie), buf, clampCount(size));
}

ssize_t writeCookie(void *cookie, const char *buf, std::size_t size) {
    const int put = _write(fdOf(cookie), buf, clampCount(size));
    return put < 0 ? 0 : put;  // the stream takes 0 as the error
}

// The stream has written out what it buffered and will not touch its buffer
// again once this returns.
int closeCookie(void *cookie) {
    const int closed = _close(fdOf(cookie));
    heapFree(cookie);
    return closed == 0 ? 0 : EOF;
}

// A host asks fileno() for the descriptor of the library's stream (to poll,
// fstat or isatty it), as it may of any stream. The C library gives a cookie
// stream no number of its own (it reports -1), and reads the number only to
// answer fileno and to tell whether the stream is still open; every read,
// write and close still goes through the cookie. So the stream carries the
// direction's descriptor as its number.
#if defined(__GLIBC__)
void carryNumber(std::FILE *stream, int fd) { stream->_fileno = fd; }
#else
void carryNumber(std::FILE *, int) {}  // the stream is opaque there: fileno stays -1
#endif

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
    if (!slot->open) {
        errno = EBADF;
        return nullptr;
    }
    Cookie *cookie = makeCookie(fd);
    if (cookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const cookie_io_functions_t io{readCookie, writeCookie, nullptr, closeCookie};
    std::FILE *stream = fopencookie(cookie, mode, io);
    if (stream == nullptr) {
        heapFree(cookie);
        return nullptr;
    }
    setvbuf(stream, cookie->buffer, _IOFBF, kStreamBuffer);
    carryNumber(stream, fd);
    return stream;
}

}  // namespace kiv::os
