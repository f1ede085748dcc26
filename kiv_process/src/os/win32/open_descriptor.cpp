// Descriptors for the host's pipe ends, kept off the standard numbers.
#include <mutex>

#include "read_notes.h"
#include "win32_os.h"

namespace kiv::os {
namespace {
// Two starts making descriptors at once would otherwise see each other's
// placeholders as the host's own, and one could take the number the other
// just gave back.
std::mutex placing;
}  // namespace

int _open_osfhandle(intptr_t handle, int flags) {
    // The runtime gives the lowest free number and cannot move a descriptor
    // without duplicating its handle, which the record holds by value. So the
    // free standard numbers are taken first by placeholders on the null
    // device, and given back once the real descriptor lies above them.
    std::lock_guard<std::mutex> guard(placing);
    // Free numbers are found by taking them, never by asking after a number
    // that may be closed: a runtime that checks descriptors would end the
    // host on such a question.
    int placeholders[3] = {-1, -1, -1};
    int held = 0;
    while (held < 3) {
        const int placeholder = ::_open("NUL", _O_RDONLY | _O_BINARY);
        if (placeholder < 0) break;
        if (placeholder > 2) {  // every standard number is taken
            ::_close(placeholder);
            break;
        }
        placeholders[held++] = placeholder;
    }
    const int fd = ::_open_osfhandle(handle, flags);
    // The runtime tells why in errno alone; for a handle that is open, no
    // free descriptor is the one reason it has.
    const DWORD error = errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_TOO_MANY_OPEN_FILES;
    for (int i = 0; i < held; ++i) ::_close(placeholders[i]);
    if (fd < 0) SetLastError(error);
    if (fd >= 0) noteOpened(fd, (flags & _O_BINARY) == 0);
    return fd;
}

}  // namespace kiv::os
