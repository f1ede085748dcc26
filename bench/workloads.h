// The same work done two ways: through the library, and by raw system calls
// (pipe2, posix_spawn, read, write, waitpid) on the same child program.
#pragma once

#include <string>

namespace kivbench {

extern const char *const kChild;
// A static child without a C library that exits at once.
extern const char *const kBareChild;

// 64 KiB of the caller's data of a kind: "lf" (80-byte LF lines), "lf2"
// (2-byte lines, "x\n"), or "none" (no line ends); expanded, the same with a
// CR before each LF: what text mode puts into the pipe for it.
const std::string &sendBlock(const char *kind, bool expanded = false);
// `bytes` of such data in one piece, for a run's input (made once, then kept).
const std::string &throughInput(long long bytes, const char *kind, bool expanded);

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

// The child writes `bytes` of kind lf|crlf|lf2|crlf2|none; the host reads it
// all with 64 KiB buffers (in binary mode: bytes unchanged, the codec skipped).
void rawReceive(long long bytes, const char *kind);
void libraryReceive(long long bytes, const char *kind, bool binary = false);
void libraryReceiveStream(long long bytes, const char *kind);

// The host writes `bytes` of the caller's data of a kind (see sendBlock) in
// 64 KiB sends into a child that discards them. The raw calls write what text
// mode puts into the pipe (expanded), into a pipe of the size that text mode
// grows it to; binary mode's raw calls write the bytes as they are.
void rawSend(long long bytes, const char *kind, bool binary = false);
void librarySend(long long bytes, const char *kind, bool binary = false);
void librarySendStream(long long bytes, const char *kind);

// A run whose input, `bytes` of a kind, goes through a child that copies it
// to its output, captured: both at once, as kiv_process_run moves them. The
// raw calls put the bytes the pipe carries in text mode (expanded) and
// capture them as they come back.
void rawThrough(long long bytes, const char *kind, bool binary);
void libraryThrough(long long bytes, const char *kind, bool binary);

}  // namespace kivbench
