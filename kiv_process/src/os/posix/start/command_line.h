// Turning a command line into the program to run and the child's argument
// vector, as Windows does it: the kernel picks the program, the C runtime
// the child links builds argv.
#pragma once

#include <cstddef>

namespace kiv::os::posix {

struct CommandLine {
    // The program that runs, by the kernel's rule: a name that starts with a
    // double quote ends at the next one (what follows it belongs to no
    // name), any other name at the first space or tab. A line that starts
    // with white space has an empty name, which names no program.
    const char *program;
    // The child's null-terminated argv, by the runtime's rule, argv[0]
    // included: space and tab separate words outside double quotes; a double
    // quote toggles quoting and is dropped, except that two of them inside
    // quotes give one literal quote and quoting goes on; 2n backslashes before
    // a quote give n backslashes and the quote acts as above, 2n+1 give n
    // backslashes and a literal quote; other backslashes are literal.
    char **argv;
    // The one heap block that holds both, after `reserve` bytes left at its
    // start for the caller; free it with heapFree. argv itself when reserve is 0.
    void *block;
};

// Splits line in one pass into one heap block that holds the result's vector
// and strings, after reserve bytes for the caller's own use (a multiple of
// the platform's strictest alignment keeps argv aligned); false when no
// memory is left.
bool splitCommandLine(const char *line, CommandLine *result, std::size_t reserve = 0);

}  // namespace kiv::os::posix
