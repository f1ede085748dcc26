// Many records watched from one thread: output on their From or Error, or
// their child's end, whichever comes first.
//
// Each record's gates are held for the whole wait, as waitOutput and wait
// hold them, so no descriptor or handle watched can be given back under it:
// a close of a direction from another thread wakes the wait through that
// direction, a stop that ends or awaits the child through the child's end,
// and a stop that leaves the child running, which wakes nothing, is looked
// for now and then while some record has only its child watched.
#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/deadline.h"
#include "base/watch_block.h"
#include "direction.h"
#include "kiv_process.h"
#include "os/os.h"
#include "os/output_wait.h"
#include "record_gates.h"

using namespace kiv::os;
using namespace kiv::core;

namespace {

// Up to this many records are watched without an allocation.
constexpr int kRecordsOnStack = 8;
// The items of one record: From, Error and the child.
constexpr int kItemsPerRecord = 3;

// What the wait holds of one record, and which of the items are its.
struct Watch {
    kiv_process *p = nullptr;
    std::optional<DirectionUse> from;
    std::optional<DirectionUse> error;
    std::optional<ProcessUse> process;
    int fromItem = -1;
    int errorItem = -1;
    int processItem = -1;
};

struct Watched {
    Watch *watches;
    int count;
};

int addItem(Awaited items[], int *itemCount) {
    items[*itemCount] = Awaited{};
    return (*itemCount)++;
}

// Gets into the record's gates and adds what it has to watch: a direction
// that is open, a child whose end the record has not seen.
void watch(Watch &w, kiv_process *p, Awaited items[], int *itemCount) {
    w.p = p;
    if (p == nullptr) return;
    adoptCopiedRecord(p);
    w.from.emplace(&p->fromUse, GiveBackDirection{p, &kFrom});
    if (*w.from && p->fromFd > 0) {
        w.fromItem = addItem(items, itemCount);
        items[w.fromItem].fd = p->fromFd;
    }
    w.error.emplace(&p->errorUse, GiveBackDirection{p, &kError});
    if (*w.error && p->errorFd > 0) {
        w.errorItem = addItem(items, itemCount);
        items[w.errorItem].fd = p->errorFd;
    }
    w.process.emplace(&p->processUse, ForgetProcessHandle{p});
    if (*w.process) {
        w.processItem = addItem(items, itemCount);
        items[w.processItem].process = p->process;
    }
}

// Something watched was closed, or its record's child let go, by another
// thread: nonzero. Which it was, eventsOf tells for each record.
int closingBegun(void *owner) {
    const Watched *watched = static_cast<const Watched *>(owner);
    for (int i = 0; i < watched->count; ++i) {
        const Watch &w = watched->watches[i];
        if ((w.fromItem >= 0 && gateClosing(&w.p->fromUse)) || (w.errorItem >= 0 && gateClosing(&w.p->errorUse)) ||
            (w.processItem >= 0 && gateClosing(&w.p->processUse)))
            return 1;
    }
    return 0;
}

// A direction closed from another thread has something: a receive answers
// at once. A child that has ended is seen to end here, as wait sees it; one
// that a stop let go of meanwhile is the record's no longer.
int eventsOf(Watch &w, const Awaited items[]) {
    int events = 0;
    if (w.fromItem >= 0 && (items[w.fromItem].ready || gateClosing(&w.p->fromUse))) events |= KIV_PROCESS_PIPE_FROM;
    if (w.errorItem >= 0 && (items[w.errorItem].ready || gateClosing(&w.p->errorUse)))
        events |= KIV_PROCESS_PIPE_ERROR;
    if (w.processItem >= 0 &&
        (gateClosing(&w.p->processUse) || (items[w.processItem].ready && seeEndNow(w.p, *w.process))))
        events |= KIV_PROCESS_ENDED;
    return events;
}

int waitOn(kiv_process **records, int count, int milliseconds, int *events, Watch watches[], Awaited items[]) {
    int itemCount = 0;
    bool childOnly = false;
    for (int i = 0; i < count; ++i) {
        events[i] = 0;
        watch(watches[i], records[i], items, &itemCount);
        const Watch &w = watches[i];
        childOnly = childOnly || (w.processItem >= 0 && w.fromItem < 0 && w.errorItem < 0);
    }
    if (itemCount == 0) {
        errno = EINVAL;
        return -1;  // nothing could ever come
    }
    Watched watched{watches, count};
    CloseProbe probe{closingBegun, &watched};
    probe.unwakeable = childOnly;
    const Deadline deadline(milliseconds);
    for (;;) {
        if (waitForAny(items, itemCount, probe, deadline.left()) < 0) return -1;
        int withEvents = 0;
        for (int i = 0; i < count; ++i) {
            events[i] = watches[i].p != nullptr ? eventsOf(watches[i], items) : 0;
            if (events[i] != 0) ++withEvents;
        }
        // A child that was reported but had not ended after all: the wait
        // goes on for the time left.
        if (withEvents > 0 || deadline.left() == 0) return withEvents;
    }
}

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_waitAny(kiv_process **records, int count, int milliseconds,
                                                    int *events) {
    if (count < 0 || (count > 0 && (records == nullptr || events == nullptr))) {
        errno = EINVAL;
        return -1;
    }
    WatchBlock<Watch, Awaited, kItemsPerRecord, kRecordsOnStack> block(count);
    if (!block.made()) {
        for (int i = 0; i < count; ++i) events[i] = 0;
        errno = ENOMEM;
        return -1;
    }
    // The gates are left as the block goes: the last call to leave a closed
    // direction or a child let go of gives it back, this one included.
    return waitOn(records, count, milliseconds, events, block.watches(), block.items());
}

extern "C" intptr_t KIV_PROCESS_CALL kiv_process_getEndHandle(kiv_process *p) {
    if (p == nullptr) return endWaitable(nullptr);
    ProcessUse use = useOfProcessHandle(p);
    return endWaitable(use ? p->process : nullptr);
}
