// Job objects, which this layer makes of process groups.
#pragma once

#include "handles/handles.h"

namespace kiv::os::posix {

// Sends signal to every process of the job's group, only while the library
// knows that the group's id is still the group's: where the kernel signals a
// group through its leader's pidfd (Linux 6.9 on), which names the group
// itself and never another that got the same id, whether or not the leader
// has been reaped; elsewhere only while the leader is unreaped (its pid,
// which is the group's id, cannot be given to another process until then).
// The leader's zombie is kept for that while the job holds it. 0, or an
// errno value: ESRCH when the group has no member left, or when the library
// can no longer tell that the id is the group's (a host that reaped the
// leader itself, on a kernel without group signals through pidfds).
int signalJobGroup(JobHandle *job, int signal);

// The same for the group that leader heads, with leader's lock held by the
// caller (a request to end the group, made through the child's handle).
int signalGroupLocked(ProcessHandle *leader, int signal);

// The job takes leader, a child just made the head of a group of its own,
// as its group. False with errno set (EPERM for a child that heads no group
// or a job that has one already); the child is then the caller's to end.
bool joinJob(HANDLE job, ProcessHandle *leader);

// Frees the job; the processes of its group run on.
void closeJobHandle(JobHandle *job);

}  // namespace kiv::os::posix
