// _read on a text-mode descriptor: the descriptor's TextReader translates the
// bytes in the caller's buffer, in place. A binary descriptor delivers what
// the pipe holds.
#include <unistd.h>

#include <climits>

#include "fd_util.h"
#include "handles/handles.h"
#include "text/descriptors.h"
#include "text/text_reader.h"
#include "waits/pipe_wait.h"

namespace kiv::os::posix {
namespace {

// A read gives each byte's meaning at once: a CR that ends what it obtained
// waits for the byte after it (the read waits for that byte). One that is no
// LF is delivered by the next read, as already translated.
void decideCr(Descriptor &d, int fd, char *cr) {
    char next = 0;
    if (readWaiting(d, fd, &next, 1) != 1) {
        d.text.crStands();  // end of data (or an error)
        return;
    }
    if (d.text.take(cr, &next, 1) == 1) d.pending = static_cast<unsigned char>(next);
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
    if (count == 0 || slot->text.ended() || slot->closing) return 0;
    const std::size_t want = count > INT_MAX ? INT_MAX : count;
    char *buf = static_cast<char *>(buffer);
    if (slot->binary) {
        const long got = readWaiting(*slot, fd, buf, want);
        return got < 0 ? -1 : static_cast<int>(got);
    }
    std::size_t held = 0;
    if (slot->pending >= 0) {
        buf[held++] = static_cast<char>(slot->pending);
        slot->pending = -1;
    }
    std::size_t got = 0;
    if (held == 0) {
        const long n = readWaiting(*slot, fd, buf, want);
        if (n < 0) return -1;
        got = static_cast<std::size_t>(n);
    } else if (held < want) {
        // With a kept byte in hand the read must not wait for more: the fd
        // is non-blocking, so this takes only what is there.
        const ssize_t n = retryOnInterrupt([&] { return read(fd, buf + held, want - held); });
        if (n > 0) got = static_cast<std::size_t>(n);
    }
    const std::size_t length = held + slot->text.take(held > 0 ? buf : nullptr, buf + held, got);
    if (slot->text.crUndecided()) decideCr(*slot, fd, buf + length - 1);
    return static_cast<int>(length);
}

}  // namespace kiv::os
