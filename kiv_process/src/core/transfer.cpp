// The directions (direction.h): descriptors and streams handed out, data
// sent and received in text mode, and each direction closed on request.
//
// Every call that uses a direction's descriptor does so through the
// direction's gate (use_gate.h): a close from another thread shuts the gate,
// wakes what waits on the pipe, and the descriptor (with its stream) is given
// back only when the last call inside has left, so its number can never be
// another child's pipe while a call of this record still holds it.
#include <cstddef>
#include <optional>

#include "direction.h"
#include "kiv_process.h"
#include "os/os.h"
#include "os/output_wait.h"
#include "record_gates.h"
#include "use_gate.h"

using namespace kiv::os;
using kiv::core::Direction;
using kiv::core::GateUse;
using kiv::core::kError;
using kiv::core::kFrom;
using kiv::core::kTo;

namespace {

// A stream field is read by a getter in one thread while another makes it.
FILE *loadFile(FILE *const *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
void storeFile(FILE **field, FILE *value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

// The outermost object that exists is closed, and with it all below it: the
// stream owns its descriptor, the descriptor owns its pipe handle. Runs once
// the last call has left the direction, so nothing else reads the fields.
void giveBack(kiv_process *p, const Direction &d) {
    FILE *const file = loadFile(&(p->*d.file));
    const int fd = p->*d.fd;
    storeFile(&(p->*d.file), nullptr);
    p->*d.fd = 0;
    p->*d.handle = nullptr;
    if (file != nullptr) fclose(file);
    else if (fd > 0) _close(fd);
}

kiv::core::DirectionUse useOf(kiv_process *p, const Direction &d) { return kiv::core::useOfDirection(p, d); }

bool isAlive(const kiv_process *p) { return __atomic_load_n(&p->alive, __ATOMIC_ACQUIRE) == 1; }

// The getters hand out a direction only while the record is alive.
int descriptorOf(kiv_process *p, const Direction &d) {
    if (p == nullptr || !isAlive(p)) return 0;
    auto use = useOf(p, d);
    return use ? p->*d.fd : 0;
}

// A stream in binary mode says so, so that no runtime applies text rules of
// its own above the descriptor's.
bool binary(const kiv_process *p) { return p != nullptr && (p->flags & KIV_PROCESS_BINARY) != 0; }

const char *streamMode(const kiv_process *p, const Direction &d) {
    if (d.hostReads) return binary(p) ? "rb" : "r";
    return binary(p) ? "wb" : "w";
}

FILE *streamOf(kiv_process *p, const Direction &d) {
    if (p == nullptr || !isAlive(p)) return nullptr;
    auto use = useOf(p, d);
    if (!use || p->*d.fd <= 0) return nullptr;
    FILE *stream = loadFile(&(p->*d.file));
    if (stream != nullptr) return stream;
    use.beginMaking();
    stream = loadFile(&(p->*d.file));
    if (stream == nullptr) {
        stream = _fdopen(p->*d.fd, streamMode(p, d));
        storeFile(&(p->*d.file), stream);
    }
    use.endMaking();
    return stream;
}

// Send and receive work on a direction for as long as it exists, whatever
// alive holds, so that what a child wrote before it ended can still be read.
// With no record or a direction not made or closed they fail and touch no
// descriptor (descriptor 0 is the host's own standard input).
bool badArguments(const kiv_process *p, const void *bytes, int count) {
    return p == nullptr || count < 0 || (bytes == nullptr && count > 0);
}

int receiveOn(kiv_process *p, const Direction &d, void *buffer, int count) {
    if (badArguments(p, buffer, count)) return -1;
    auto use = useOf(p, d);
    if (!use || p->*d.fd <= 0) return -1;
    if (count == 0) return 0;
    return kiv::os::_read(p->*d.fd, buffer, static_cast<unsigned int>(count));
}

}  // namespace

namespace kiv::core {

void GiveBackDirection::operator()() const { giveBack(p, *d); }

void closeDirection(kiv_process *p, const Direction &d) {
    if (p == nullptr) return;
    // Given back is for good, in this process and in any copy a fork makes
    // of the record: no call through the gate could change anything.
    if ((__atomic_load_n(&(p->*d.use), __ATOMIC_ACQUIRE) & kGateGivenBack) != 0) return;
    auto use = useOf(p, d);
    int othersInside = 0;
    if (!use || !use.shut(&othersInside)) return;  // closed, or being closed by another call
    // A receive or a stream read on From or Error may wait on the pipe for
    // data that never comes (a background process of the child holds it):
    // wake it, on platforms where that can be done. On To only a send that is
    // waiting is woken: what the To stream still buffers is written out by
    // the give-back, as a close promises.
    if (d.hostReads || othersInside > 0) wakeTransfers(p->*d.fd);
}

void closeDirections(kiv_process *p) {
    for (const Direction *d : kDirections) closeDirection(p, *d);
}

}  // namespace kiv::core

extern "C" int KIV_PROCESS_CALL kiv_process_getFromFd(kiv_process *p) { return descriptorOf(p, kFrom); }

extern "C" int KIV_PROCESS_CALL kiv_process_getToFd(kiv_process *p) { return descriptorOf(p, kTo); }

extern "C" FILE *KIV_PROCESS_CALL kiv_process_getFromFile(kiv_process *p) { return streamOf(p, kFrom); }

extern "C" FILE *KIV_PROCESS_CALL kiv_process_getToFile(kiv_process *p) { return streamOf(p, kTo); }

extern "C" int KIV_PROCESS_CALL kiv_process_send(kiv_process *p, const void *data, int count) {
    if (badArguments(p, data, count)) return -1;
    auto use = useOf(p, kTo);
    if (!use || p->toFd <= 0) return -1;
    if (count == 0) return 0;
    return _write(p->toFd, data, static_cast<unsigned int>(count));
}

extern "C" int KIV_PROCESS_CALL kiv_process_receive(kiv_process *p, void *buffer, int count) {
    return receiveOn(p, kFrom, buffer, count);
}

extern "C" void KIV_PROCESS_CALL kiv_process_closeFrom(kiv_process *p) { kiv::core::closeDirection(p, kFrom); }

extern "C" void KIV_PROCESS_CALL kiv_process_closeTo(kiv_process *p) { kiv::core::closeDirection(p, kTo); }

extern "C" int KIV_PROCESS_CALL kiv_process_getErrorFd(kiv_process *p) { return descriptorOf(p, kError); }

extern "C" FILE *KIV_PROCESS_CALL kiv_process_getErrorFile(kiv_process *p) { return streamOf(p, kError); }

extern "C" int KIV_PROCESS_CALL kiv_process_receiveError(kiv_process *p, void *buffer, int count) {
    return receiveOn(p, kError, buffer, count);
}

extern "C" void KIV_PROCESS_CALL kiv_process_closeError(kiv_process *p) { kiv::core::closeDirection(p, kError); }

// Waits on the descriptors of the read directions that are open, each kept
// through its gate: a close from another thread meanwhile ends the wait. A
// direction that has something answers with its start flag.
extern "C" int KIV_PROCESS_CALL kiv_process_waitOutput(kiv_process *p, int milliseconds) {
    using kiv::core::kDirectionCount;
    using kiv::core::kDirections;
    if (p == nullptr) return -1;
    struct Watched {
        kiv_process *p = nullptr;
        int count = 0;
        const Direction *directions[kDirectionCount] = {};
        int fds[kDirectionCount] = {};
    } watched;
    watched.p = p;
    kiv::core::adoptCopiedRecord(p);
    std::optional<kiv::core::DirectionUse> uses[kDirectionCount];
    for (std::size_t i = 0; i < kDirectionCount; ++i) {
        const Direction &d = *kDirections[i];
        if (!d.hostReads) continue;
        uses[i].emplace(&(p->*d.use), kiv::core::GiveBackDirection{p, &d});
        if (!*uses[i] || p->*d.fd <= 0) continue;
        watched.directions[watched.count] = &d;
        watched.fds[watched.count++] = p->*d.fd;
    }
    if (watched.count == 0) return -1;
    const CloseProbe probe{[](void *owner) {
                               const Watched *w = static_cast<const Watched *>(owner);
                               int closing = 0;
                               for (int i = 0; i < w->count; ++i)
                                   if (kiv::core::gateClosing(&(w->p->*w->directions[i]->use))) closing |= 1 << i;
                               return closing;
                           },
                           &watched};
    const int ready = waitForOutput(watched.fds, watched.count, probe, milliseconds);
    int result = 0;
    for (int i = 0; i < watched.count; ++i)
        if ((ready & (1 << i)) != 0) result |= watched.directions[i]->startFlag;
    return result;
}
