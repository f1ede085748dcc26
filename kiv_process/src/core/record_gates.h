// The gates of a record's directions and of its process handle (use_gate.h),
// as calls that watch several of them at once hold them: a use of a
// direction gives the direction back when it is the last to leave after a
// close; a use of the process handle closes the handle when it is the last
// to leave after the record let go of the child.
#pragma once

#include "copied_record.h"
#include "direction.h"
#include "kiv_process.h"
#include "use_gate.h"

namespace kiv::core {

struct GiveBackDirection {
    kiv_process *p;
    const Direction *d;
    void operator()() const;
};
using DirectionUse = GateUse<GiveBackDirection>;

inline DirectionUse useOfDirection(kiv_process *p, const Direction &d) {
    adoptCopiedRecord(p);
    return DirectionUse(&(p->*d.use), GiveBackDirection{p, &d});
}

struct ForgetProcessHandle {
    kiv_process *p;
    void operator()() const;
};
using ProcessUse = GateUse<ForgetProcessHandle>;

inline ProcessUse useOfProcessHandle(kiv_process *p) {
    adoptCopiedRecord(p);
    return ProcessUse(&p->processUse, ForgetProcessHandle{p});
}

// A close or a stop has begun on the object behind the gate.
inline bool gateClosing(const int *word) { return (__atomic_load_n(word, __ATOMIC_ACQUIRE) & kGateClosing) != 0; }

// Inside the process gate: whether the child has ended, without waiting. If
// it has, its end is seen as kiv_process_wait sees it (the code kept, the
// record not alive) and the answer is true.
bool seeEndNow(kiv_process *p, ProcessUse &use);

}  // namespace kiv::core
