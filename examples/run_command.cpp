// run_command in C++: the same run through kiv::run, with the limit as a
// duration and the result as values.
//
//   run_command_cpp MILLISECONDS program [argument...]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kiv_process.hpp"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::cerr << "usage: run_command_cpp MILLISECONDS program [argument...]\n";
        return 2;
    }
    kiv::run_options options;
    options.limit = std::chrono::milliseconds(std::atoi(argv[1]));
    options.merge_errors = true;
#ifdef _WIN32
    // The runtime's narrow argv is in the ANSI code page there, not UTF-8.
    options.flags &= ~kiv::start_flags::utf8;
#endif
    const kiv::run_result result = kiv::run(std::vector<std::string>(argv + 2, argv + argc), options);
    if (result.start_error) {
        std::cerr << "run_command_cpp: cannot start " << argv[2] << ": " << result.start_error.message() << "\n";
        return 127;
    }
    std::cout << result.output;
    if (result.timed_out) std::cerr << "run_command_cpp: " << argv[2] << " ran out of time\n";
    std::cout << "exit code " << result.exit_code.value_or(0) << "\n";
    return result.timed_out ? 124 : result.exit_code.value_or(0);
}
