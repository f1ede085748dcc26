// Text mode over bytes that come in pieces, one read at a time: CR LF becomes
// LF also when a read ends between the two, and 0x1A ends the data. The one
// rule behind a descriptor's text-mode reads and a run's outputs.
#pragma once

#include <cstddef>
#include <cstring>

#include "text/text_codec.h"

namespace kiv::os::posix {

class TextReader {
public:
    // Translates the n bytes just read into at[0..n) in place and returns how
    // many of them are delivered. While a CR is undecided, cr points at it,
    // the last byte delivered before these: an LF first makes it the LF (and
    // goes), any other byte leaves it a CR. With n 0 it stays undecided.
    std::size_t take(char *cr, char *at, std::size_t n);

    // The last byte delivered is a CR that only the next byte can decide;
    // at the end of the data it stands.
    bool crUndecided() const { return crUndecided_; }
    void crStands() { crUndecided_ = false; }

    // A 0x1A ended the data: nothing more is delivered.
    bool ended() const { return ended_; }

    // A new pipe behind the same reader (a descriptor number used again).
    void reset() { *this = TextReader(); }

private:
    bool crUndecided_ = false;
    bool ended_ = false;
};

inline std::size_t TextReader::take(char *cr, char *at, std::size_t n) {
    if (n == 0 || ended_) return 0;
    std::size_t from = 0;
    if (crUndecided_) {
        crUndecided_ = false;
        if (at[0] == '\n') {
            *cr = '\n';
            from = 1;
        }
    }
    if (from == n) return 0;
    const text_codec::Received r = text_codec::receive(at + from, n - from);
    // Rare (a CR LF cut by a read's end): the rest moves up by the one LF.
    if (from != 0 && r.length > 0) std::memmove(at, at + from, r.length);
    crUndecided_ = r.trailingCr;
    ended_ = r.ended;
    return r.length;
}

}  // namespace kiv::os::posix
