// Raw access to the pipes of the posix layer, and the host's standard input
// replaced, on Linux.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "handles/handles.h"
#include "test_support.h"

namespace kivtest {

namespace {
// The void pointer must be a posix-layer Handle; its fd is read again on each call.
int fdOf(void *pipeHandle) { return static_cast<kiv::os::posix::Handle *>(pipeHandle)->fd; }

// The layer's pipe ends are non-blocking: a raw transfer waits as a
// blocking one would.
bool waitedFor(int fd, short events) {
    // Called right after a failed read or write, so errno is that call's: an interrupted call is
    // retried, and any error other than EAGAIN ends the transfer.
    if (errno == EINTR) return true;
    if (errno != EAGAIN) return false;
    // Waits with no timeout until the fd is ready; the caller then tries the transfer again.
    pollfd ready{fd, events, 0};
    poll(&ready, 1, -1);
    return true;
}
}  // namespace

void rawWrite(void *pipeHandle, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fdOf(pipeHandle), bytes.data() + done, bytes.size() - done);
        // A retryable failure loops; a zero return or a hard error returns with the rest
        // unwritten.
        if (n < 0 && waitedFor(fdOf(pipeHandle), POLLOUT)) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string rawRead(void *pipeHandle, size_t atMost) {
    std::string buf(atMost, '\0');
    ssize_t n;
    do {
        n = read(fdOf(pipeHandle), &buf[0], atMost);
    } while (n < 0 && waitedFor(fdOf(pipeHandle), POLLIN));
    // On error or end of data the result is empty; otherwise it is trimmed to what was read, e.g.
    // atMost 64 with 10 bytes read gives 10.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

size_t rawAvailable(void *pipeHandle) {
    int n = 0;
    return ioctl(fdOf(pipeHandle), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

bool pipeWritersGone(void *pipeHandle) {
    pollfd ready{fdOf(pipeHandle), POLLIN, 0};
    // A timeout of 0 means no wait; POLLHUP is reported once every write end is closed, even while
    // data is still unread.
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

PipeReadCopy::PipeReadCopy(void *pipeHandle) {
    // Takes the lowest free fd from 3 upward, so the copy never lands on a standard stream, and
    // close-on-exec keeps it out of children.
    copy_ = fcntl(fdOf(pipeHandle), F_DUPFD_CLOEXEC, 3);
    valid_ = copy_ >= 0;
}

PipeReadCopy::~PipeReadCopy() {
    if (valid_) close(static_cast<int>(copy_));
}

bool PipeReadCopy::writersGone() const {
    pollfd ready{static_cast<int>(copy_), POLLIN, 0};
    return valid_ && poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

HostInputWithData::HostInputWithData(const std::string &data) {
    // Keeps the current stdin at fd 3 or above to restore later; -1 when fd 0 was closed.
    saved_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) return;
    if (fds[0] != 0) {  // with fd 0 closed, the pipe's read end is fd 0 already
        dup2(fds[0], 0);
        close(fds[0]);
    }
    // The write end stays open, so a reader of fd 0 sees no end of data while the object lives.
    writer_ = reinterpret_cast<void *>(static_cast<intptr_t>(fds[1]));
}

HostInputWithData::~HostInputWithData() {
    // Restores the saved stdin, or closes the pipe at fd 0 when stdin had been closed before.
    if (saved_ >= 0) {
        dup2(saved_, 0);
        close(saved_);
    } else {
        close(0);
    }
    close(static_cast<int>(reinterpret_cast<intptr_t>(writer_)));
}

size_t HostInputWithData::waiting() const {
    int n = 0;
    return ioctl(0, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

bool underWine() { return false; }

// Off Wine there is no emulator failure to retry, so this is a plain start.
int startChild(kiv_process *p, int flags) { return kiv_process_start(p, flags); }

int emulatorRetries() { return 0; }

}  // namespace kivtest
