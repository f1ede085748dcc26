// A POSIX process has no console to create; the model is one process-wide
// flag, attached from the start, that these two calls move.
#include <atomic>

#include "posix_os.h"

namespace kiv::os {
namespace {
std::atomic<bool> attached{true};
}

BOOL AllocConsole() { return attached.exchange(true) ? FALSE : TRUE; }

BOOL FreeConsole() { return attached.exchange(false) ? TRUE : FALSE; }

}  // namespace kiv::os
