// The child's standard streams that the record sends to a file or to the
// null device rather than to a pipe or the host's own.
#pragma once

#include "kiv_process.h"
#include "os/os.h"

namespace kiv::core {

// A start with these flags asks for a pipe on a stream that the record
// sends elsewhere.
bool streamsContradict(const kiv_process *p, int flags);

// The record sends standard stream slot (0..2) elsewhere than the host's.
// Asked at every start, where it is most often false: inline, so that a
// start without redirects pays a compare per stream rather than calls.
inline bool streamRedirected(const kiv_process *p, int slot) { return p->streamKind[slot] != KIV_PROCESS_STREAM_HOST; }

// Opens what the record sends standard stream slot to, as an inheritable
// handle for the child's creation, its path taken as UTF-8 when utf8; null
// with the platform's last error set when it cannot be opened.
kiv::os::HANDLE openChildStream(const kiv_process *p, int slot, bool utf8);

}  // namespace kiv::core
