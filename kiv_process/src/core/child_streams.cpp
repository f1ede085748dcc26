// The record's settings for its children's standard streams, and their
// opening at each start.
#include "child_streams.h"

#include "kiv_process.h"
#include "os/os.h"

using namespace kiv::os;

namespace {

constexpr int kStreamCount = 3;

bool forInput(int kind) { return kind == KIV_PROCESS_STREAM_READ; }
bool forOutput(int kind) { return kind == KIV_PROCESS_STREAM_TRUNCATE || kind == KIV_PROCESS_STREAM_APPEND; }
bool needsPath(int kind) { return forInput(kind) || forOutput(kind); }

bool fits(int stream, int kind) {
    if (kind == KIV_PROCESS_STREAM_HOST || kind == KIV_PROCESS_STREAM_NULL) return true;
    return stream == 0 ? forInput(kind) : forOutput(kind);
}

// The child's descriptors belong to the child: the host, other processes
// and later children may read, write, rename or delete the file meanwhile,
// as they may on a system that shares every file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Opening {
    DWORD access;
    DWORD disposition;
};

// Append data alone, without the right to write anywhere else: every write
// lands at the end of the file, whoever else wrote there since.
Opening openingFor(int kind, int slot) {
    switch (kind) {
    case KIV_PROCESS_STREAM_READ:
        return {GENERIC_READ, OPEN_EXISTING};
    case KIV_PROCESS_STREAM_TRUNCATE:
        return {GENERIC_WRITE, CREATE_ALWAYS};
    case KIV_PROCESS_STREAM_APPEND:
        return {FILE_APPEND_DATA, OPEN_ALWAYS};
    default:
        return {slot == 0 ? GENERIC_READ : GENERIC_WRITE, OPEN_EXISTING};
    }
}

}  // namespace

bool kiv::core::streamsContradict(const kiv_process *p, int flags) {
    const bool errorPiped = (flags & KIV_PROCESS_PIPE_ERROR) != 0 ||
                            ((flags & KIV_PROCESS_PIPE_FROM) != 0 && (flags & KIV_PROCESS_ERROR_TO_FROM) != 0);
    return (streamRedirected(p, 0) && (flags & KIV_PROCESS_PIPE_TO) != 0) ||
           (streamRedirected(p, 1) && (flags & KIV_PROCESS_PIPE_FROM) != 0) || (streamRedirected(p, 2) && errorPiped);
}

HANDLE kiv::core::openChildStream(const kiv_process *p, int slot, bool utf8) {
    const int kind = p->streamKind[slot];
    const Opening opening = openingFor(kind, slot);
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = TRUE;
    const char *path = kind == KIV_PROCESS_STREAM_NULL ? kNullDevice : p->streamPath[slot];
    const HANDLE file = openFile(path, utf8, opening.access, kShareAll, &attributes, opening.disposition);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

extern "C" int KIV_PROCESS_CALL kiv_process_setStream(kiv_process *p, int stream, int kind, const char *path) {
    if (p == nullptr || stream < 0 || stream >= kStreamCount || !fits(stream, kind)) return 0;
    if (needsPath(kind) && path == nullptr) return 0;
    char *copy = nullptr;
    if (needsPath(kind) && (copy = heapDuplicate(path)) == nullptr) return 0;
    heapFree(p->streamPath[stream]);
    p->streamPath[stream] = copy;
    p->streamKind[stream] = kind;
    return 1;
}
