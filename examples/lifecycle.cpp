#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_process.hpp"

int main(int argc, char **argv) {
    // sort, or the program and arguments given on the command line
    kiv::process child = argc > 1 ? kiv::process(std::vector<std::string>(argv + 1, argv + argc))
                                  : kiv::process{"sort"};
    if (!child.start(kiv::start_flags::pipe_to | kiv::start_flags::pipe_from)) {
        std::cerr << "cannot start the child\n";
        return 1;
    }
    const std::string_view input = "pear\napple\n";
    if (child.send(input) != input.size()) { // goes out as CR LF lines
        std::cerr << "the child stopped reading\n";
        return 1;
    }
    child.close_to();              // the child sees the end of its input
    std::cout << child.read_all(); // CR LF comes back as LF
    return child.wait() == 0 ? 0 : 1; // its exit code (without the wait, the destructor waits)
}
