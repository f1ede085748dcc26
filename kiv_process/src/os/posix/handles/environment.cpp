// The host's environment as a block, the form the Windows calls hand out:
// what a start changes for a child begins from it.
#include "posix_os.h"

extern char **environ;

namespace kiv::os {

char *hostEnvironment(bool) { return heapStringBlock(environ); }

}  // namespace kiv::os
