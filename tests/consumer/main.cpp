// Runs a child through the installed library's C++ header and checks what comes back.
#include <iostream>
#include <string>

#include "kiv_process.hpp"

int main() {
    kiv::process child{"echo", "installed", "for", "C++"};
    if (!child.start(kiv::start_flags::pipe_from)) {
        std::cerr << "consumer_cpp: cannot start echo\n";
        return 1;
    }
    const std::string reply = child.read_all();
    std::cout << reply;
    return reply == "installed for C++\n" ? 0 : 1;
}
