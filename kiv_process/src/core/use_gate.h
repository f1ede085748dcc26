// Who is still using a direction's descriptor or the child's process handle.
//
// A watchdog may close a direction or stop the record while a worker is
// inside a transfer or a lifetime call on it. If the close gave the
// descriptor back at once, the number could be handed to another start's
// pipe before the worker reached it, and the worker would read or write that
// child's pipe; a process handle closed under a worker's query is freed
// memory. So each of them has a gate: one word that counts the calls inside
// and holds a closing flag. A call gets in with one atomic add (and is turned
// away once closing is set) and leaves with one atomic subtract; a close sets
// closing, and whoever is the last to leave after that, the closer or a
// worker, gives the object back, exactly once.
#pragma once

#include <thread>

namespace kiv::core {

// The word: the calls inside in the low bits, then the flags.
constexpr int kGateClosing = 1 << 30;    // no call gets in any more
constexpr int kGateGivenBack = 1 << 29;  // the object is gone
constexpr int kGateMaking = 1 << 28;     // a call is making the direction's stream
constexpr int kGateInside = kGateMaking - 1;
// A gate with nothing behind it: a record never started, a direction not made
// or closed, a child whose end was seen.
constexpr int kGateShut = kGateClosing | kGateGivenBack;

inline void openGate(int *word) { __atomic_store_n(word, 0, __ATOMIC_RELEASE); }

// One call's use of the object behind a gate, from construction to
// destruction. giveBack runs in whichever thread leaves last after a close.
template <typename GiveBack> class GateUse {
public:
    GateUse(int *word, GiveBack giveBack)
        : word_(word), giveBack_(giveBack),
          inside_((__atomic_fetch_add(word, 1, __ATOMIC_ACQ_REL) & kGateClosing) == 0) {}

    ~GateUse() {
        // A call turned away counted itself too, and may be the last to leave.
        int expected = kGateClosing;
        if (__atomic_sub_fetch(word_, 1, __ATOMIC_ACQ_REL) == kGateClosing &&
            __atomic_compare_exchange_n(word_, &expected, kGateShut, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            giveBack_();
    }

    GateUse(const GateUse &) = delete;
    GateUse &operator=(const GateUse &) = delete;

    // Got in: the object is there until this use ends.
    explicit operator bool() const { return inside_; }

    // Shuts the gate; true for the one caller that shut it. othersInside gets
    // the calls inside besides this one at that moment.
    bool shut(int *othersInside = nullptr) {
        const int before = __atomic_fetch_or(word_, kGateClosing, __ATOMIC_ACQ_REL);
        if (othersInside != nullptr) *othersInside = (before & kGateInside) - 1;
        return (before & kGateClosing) == 0;
    }

    // After shut: waits until every other call has left, then takes the
    // giving back on itself (giveBack will not run; the caller does it).
    void takeOver() {
        for (;;) {
            int expected = kGateClosing | 1;
            if (__atomic_compare_exchange_n(word_, &expected, kGateShut | 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                return;
            std::this_thread::yield();
        }
    }

    // One maker of the direction's stream at a time: the stream must not be
    // made twice, and a stream made in vain could not be dropped without
    // closing the descriptor under it.
    void beginMaking() {
        while ((__atomic_fetch_or(word_, kGateMaking, __ATOMIC_ACQ_REL) & kGateMaking) != 0)
            std::this_thread::yield();
    }
    void endMaking() { __atomic_fetch_and(word_, ~kGateMaking, __ATOMIC_ACQ_REL); }

private:
    int *word_;
    GiveBack giveBack_;
    bool inside_;
};

}  // namespace kiv::core
