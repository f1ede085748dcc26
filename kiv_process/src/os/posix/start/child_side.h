// The code that runs in a cloned child before the program replaces it. The
// child runs on the host's memory and, until then, with the host's thread
// pointer: a sanitizer's bookkeeping there would be the host thread's. So
// this code is built apart, uninstrumented and with no calls a compiler
// makes up (a loop turned into strlen or memset goes through a sanitizer's
// wrapper), and it makes system calls only through syscall(), which no
// sanitizer wraps. A build test holds its object to those calls.
#pragma once

#include "start/child_start.h"

namespace kiv::os::posix {

struct ChildShared {
    const ChildPlan *plan;
    volatile int error;  // written by a child that gives up, before it exits
};

// The clone's entry: argument is a ChildShared. Returns only when the
// program could not be run, with the error in the ChildShared.
int childMain(void *argument);

}  // namespace kiv::os::posix
