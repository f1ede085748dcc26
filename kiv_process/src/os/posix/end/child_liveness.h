// What the library asks of a child through its pidfd, and what it does where
// the kernel (or a sandbox) refuses a pidfd operation: waitid(P_PIDFD) came
// in Linux 5.4, a year after pidfds could be had and signalled, valgrind
// refuses pidfd_send_signal, and seccomp profiles answer what they like.
// The pid names the child only while it is unreaped (once reaped, another
// process may get it), so each pid form is used only while the pidfd shows
// the child unreaped; a refused query never counts as the child's end.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace kiv::os::posix {

enum class Reaped {
    No,       // the child runs or is a zombie: its pid (and group id) are its own
    Yes,      // someone has reaped it: its pid may belong to another process
    Unknown,  // nothing the system lets the library ask tells
};

// Whether the child of this pidfd (or, with pidfd -1, the pid: a kernel
// without pidfds) has been reaped. By the pid alone, "No" means only that a
// child of the host's with that pid is unreaped, which may be another one
// once the host reaps children itself.
Reaped reapedState(int pidfd, pid_t pid);

// waitid for the child, WEXITED and options (WNOHANG, WNOWAIT) as given:
// through the pidfd, or by the pid while the pidfd shows it unreaped. 0, or
// -1 with errno: ECHILD once someone else has reaped the child.
int waitForChild(int pidfd, pid_t pid, siginfo_t *info, int options);

// The signal to the child: through the pidfd, or by the pid while the pidfd
// shows it unreaped. 0, or -1 with errno: ESRCH once it has been reaped.
int signalChild(int pidfd, pid_t pid, int signal);

// A pidfd becomes readable when its child ends (Linux 5.3 on). Where
// waitid refuses pidfds the library does not count on that either, and
// looks for the end by the clock instead.
bool pidfdsPollable();

// Without a pidfd to poll (an old kernel, a sandbox that refuses them) a
// child's end is looked for this often.
constexpr int kEndLookupMs = 5;

}  // namespace kiv::os::posix
