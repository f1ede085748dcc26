// What the library's reads of each descriptor leave behind in the runtime,
// for a wait for output to see.
#pragma once

namespace kiv::os {

// A descriptor made over a pipe end, text mode or not: nothing noted yet.
void noteOpened(int fd, bool text);

// The last read of fd found the end of its data: the next answers 0 at once.
bool readAnswersAtOnce(int fd);

}  // namespace kiv::os
