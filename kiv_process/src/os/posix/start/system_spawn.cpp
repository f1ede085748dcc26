// A child started by posix_spawn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include "start/system_spawn.h"

namespace kiv::os::posix {
namespace {

int devNullFlags(int to) { return to == 0 ? O_RDONLY : O_WRONLY; }

int addStep(posix_spawn_file_actions_t *actions, const FdStep &step) {
    switch (step.kind) {
    case FdStep::CopyBlocking:
        // No file action changes status flags: made blocking here, on the
        // host's copy of the child's end, which the host never uses.
        if (fcntl(step.from, F_SETFL, 0) == -1) return errno;
        return posix_spawn_file_actions_adddup2(actions, step.from, step.to);
    case FdStep::Copy:
        // The C library clears close-on-exec when from and to are one.
        return posix_spawn_file_actions_adddup2(actions, step.from, step.to);
    case FdStep::HostCopy:
        // Looked at now rather than in the child: the host's lock on its
        // standard numbers is held for the start.
        if (fcntl(step.from, F_GETFD) != -1) return posix_spawn_file_actions_adddup2(actions, step.from, step.to);
        return posix_spawn_file_actions_addopen(actions, step.to, "/dev/null", devNullFlags(step.to), 0);
    case FdStep::DevNull:
        return posix_spawn_file_actions_addopen(actions, step.to, "/dev/null", devNullFlags(step.to), 0);
    }
    return EINVAL;
}

// The signals whose action the child must not inherit: every handled one
// (the C library resets those anyway) and an ignored SIGPIPE or SIGCHLD, as
// the library's own child resets them.
void signalsToDefault(sigset_t *set) {
    sigemptyset(set);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
        if (action.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGCHLD) continue;
        sigaddset(set, sig);  // refused for the C library's own signals, which it handles itself
    }
}

int spawnWith(const ChildPlan &plan, pid_t *pid, posix_spawn_file_actions_t *actions, posix_spawnattr_t *attributes) {
    // Nothing here can ask for a signal at the parent's death: no start
    // rather than a child that outlives the host it was meant to end with.
    if (plan.endWithHost) return ENOTSUP;
    for (std::size_t i = 0; i < plan.stepCount; ++i)
        if (const int rc = addStep(actions, plan.steps[i]); rc != 0) return rc;
    if (plan.closeOthers)
        if (const int rc = posix_spawn_file_actions_addclosefrom_np(actions, 3); rc != 0) return rc;
    if (plan.directory != nullptr)
        if (const int rc = posix_spawn_file_actions_addchdir_np(actions, plan.directory); rc != 0) return rc;
    sigset_t none, defaults;
    sigemptyset(&none);
    signalsToDefault(&defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;  // group 0: its own, made before the program runs
    if (const int rc = posix_spawnattr_setflags(attributes, flags); rc != 0) return rc;
    if (const int rc = posix_spawnattr_setsigmask(attributes, &none); rc != 0) return rc;
    if (const int rc = posix_spawnattr_setsigdefault(attributes, &defaults); rc != 0) return rc;
    if (const int rc = posix_spawnattr_setpgroup(attributes, 0); rc != 0) return rc;
    return plan.searchPath != nullptr
               ? posix_spawnp(pid, plan.program, actions, attributes, plan.argv, plan.environment)
               : posix_spawn(pid, plan.program, actions, attributes, plan.argv, plan.environment);
}

}  // namespace

int spawnBySystem(const ChildPlan &plan, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    int rc = posix_spawnattr_init(&attributes);
    if (rc == 0) {
        rc = spawnWith(plan, pid, &actions, &attributes);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace kiv::os::posix
