// The C++ header as a translation unit built without exceptions or RTTI sees it.
#include <chrono>
#include <string_view>
#include <vector>

#include "kiv_process.hpp"

int kiv_header_cxx17_uses();

int kiv_header_cxx17_uses() {
    kiv::process p{"prog", "arg"};
    const bool ok = p.start(kiv::start_flags::pipe_to | kiv::start_flags::pipe_from);
    const std::vector<std::string_view> args{"prog", "arg"};
    kiv::process ranged(args, kiv::stop_mode::terminate);
    kiv::process alone{"prog", kiv::stop_mode::terminate};
    const bool changed = ranged.change_environment({"A=1", "B"}) && ranged.set_environment(args);
    const kiv::wait_result ended = p.wait(std::chrono::duration<double>(1.5));
    const bool looked = p.wait_until(std::chrono::steady_clock::now()).time_up();
    alone.release();
    const bool binary = kiv::has(~kiv::start_flags::binary ^ kiv::start_flags::pipe_to, kiv::start_flags::binary);
    return ok && changed && !looked && !binary && ended.code().value_or(0) == 0 && p.send("x\n") == 2 ? 1 : 0;
}
