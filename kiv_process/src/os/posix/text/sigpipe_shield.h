// Writing to a pipe without ever ending the host by SIGPIPE.
#pragma once

#include <signal.h>

#include "fd_util.h"

namespace kiv::os::posix {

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

}  // namespace kiv::os::posix
