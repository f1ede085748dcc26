// The lock of the core's starts: the runtime's mutex, kept out of os.h,
// whose headers would declare the runtime's calls a second time.
#include <mutex>

#include "win32_os.h"

namespace kiv::os {
namespace {
std::mutex startsLock;
}  // namespace

void StartLock::lock() { startsLock.lock(); }
void StartLock::unlock() { startsLock.unlock(); }

}  // namespace kiv::os
