#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv_process.hpp"

using namespace std::chrono_literals;

int main(int argc, char **argv) {
    // sort, or the program and arguments given on the command line
    std::vector<std::string_view> command(argv + 1, argv + argc);
    if (command.empty()) command = {"sort"};
    kiv::process child(command);
    // Unix tools read and write LF lines (binary) and take their arguments as given (exact)
    if (!child.start(kiv::start_flags::pipe_to | kiv::start_flags::pipe_from | kiv::start_flags::binary |
                     kiv::start_flags::exact_arguments)) {
        std::cerr << "cannot start the child: " << child.start_error().message() << "\n";
        return 1;
    }
    // The watchdog: the child has 10 s (any duration: 1500ms, 2.5s, 1min),
    // then it ends; the stop closes both directions, so read_all below
    // comes back even where a background process of the child holds its output.
    std::thread watchdog([&child] {
        if (child.wait(10s).time_up()) child.stop(kiv::stop_mode::terminate);
    });
    const std::string_view input = "pear\napple\n";
    const bool sent = child.send(input) == input.size();
    child.close_to();              // the child sees the end of its input
    std::cout << child.read_all();
    watchdog.join();
    const kiv::wait_result ended = child.wait(); // ended, with its code (256 if the watchdog ended it)
    if (!sent) std::cerr << "the child stopped reading\n";
    return sent && ended.code() == 0 ? 0 : 1;
}
