// The C++ header as a translation unit built without exceptions or RTTI sees it.
#include "kiv_process.hpp"

int kiv_header_cxx17_uses();

int kiv_header_cxx17_uses() {
    kiv::process p{"prog", "arg"};
    const bool ok = p.start(kiv::start_flags::pipe_to | kiv::start_flags::pipe_from);
    return ok && p.send("x\n") == 2 ? 1 : 0;
}
