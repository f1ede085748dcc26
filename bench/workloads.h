// The same work done two ways: through the library, and by raw system calls
// (pipe2, posix_spawn, read, write, waitpid) on the same child program.
#pragma once

#include <string>

namespace kivbench {

extern const char *const kChild;
// A static child without a C library that exits at once.
extern const char *const kBareChild;

// 64 KiB of 80-byte LF lines, or of no line ends at all.
const std::string &sendBlock(bool lines);

// Start child, end the input at once, read the (empty) output, wait: one life.
void rawCycle(const char *child);
void libraryCycle(const char *child);
// The same life with the test child ending only after 20 ms: the receive
// has to wait for the end.
void rawSlowCycle();
void librarySlowCycle();

// A run to the end: the child's input at its end at once, its output
// captured; raw: posix_spawn, then a poll and read loop into a growing block.
void rawRunCycle(const char *child);
void libraryRunCycle(const char *child);
// A run whose child writes `bytes` (no line ends), captured in binary mode.
void rawCapture(long long bytes);
void libraryCapture(long long bytes);

// The child writes `bytes` of kind lf|crlf|none; the host reads it all with
// 64 KiB buffers (in binary mode: bytes unchanged, the codec skipped).
void rawReceive(long long bytes, const char *kind);
void libraryReceive(long long bytes, const char *kind, bool binary = false);
void libraryReceiveStream(long long bytes, const char *kind);

// The host writes `bytes` in 64 KiB writes (80-byte LF lines, or no LF)
// into a child that discards them.
void rawSend(long long bytes, bool lines);
void librarySend(long long bytes, bool lines, bool binary = false);
void librarySendStream(long long bytes, bool lines);

}  // namespace kivbench
