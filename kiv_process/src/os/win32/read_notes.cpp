// Reads through the runtime, noting a text-mode descriptor whose data has
// ended.
#include <atomic>

#include "os.h"
#include "read_notes.h"

namespace kiv::os {
namespace {

// The runtime's descriptors are small numbers; one beyond these is not noted
// (a wait for it looks at the pipe alone).
constexpr int kNoted = 2048;
constexpr unsigned char kText = 1;
constexpr unsigned char kAnswersAtOnce = 2;
std::atomic<unsigned char> notes[kNoted];

bool noted(int fd) { return fd >= 0 && fd < kNoted; }

}  // namespace

void noteOpened(int fd, bool text) {
    if (noted(fd)) notes[fd].store(text ? kText : 0, std::memory_order_relaxed);
}

bool readAnswersAtOnce(int fd) {
    return noted(fd) && (notes[fd].load(std::memory_order_relaxed) & kAnswersAtOnce) != 0;
}

int _read(int fd, void *buffer, unsigned int count) {
    const int got = ::_read(fd, buffer, count);
    if (!noted(fd) || (notes[fd].load(std::memory_order_relaxed) & kText) == 0) return got;
    // A 0 for a count above 0 is the end of the data or a 0x1A; after a
    // 0x1A the pipe may still be open and empty, yet every later read gives 0
    // at once. (The byte kept after a trailing CR is not such a case: the
    // runtime's next read delivers it only together with more data or the
    // end, which the pipe shows.)
    const bool atOnce = got == 0 && count > 0;
    notes[fd].store(atOnce ? kText | kAnswersAtOnce : kText, std::memory_order_relaxed);
    return got;
}

}  // namespace kiv::os
