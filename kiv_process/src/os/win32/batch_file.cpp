// Which programs the kernel starts through the command interpreter.
#include <cstring>

#include "win32_os.h"

namespace kiv::os {
namespace {

bool sameLetters(const char *a, const char *lowercase) {
    for (; *lowercase != '\0'; ++a, ++lowercase)
        if ((*a >= 'A' && *a <= 'Z' ? *a - 'A' + 'a' : *a) != *lowercase) return false;
    return true;
}

}  // namespace

// The name decides, as it does for the kernel: the lookup appends .exe to a
// name without an extension and finds a name with one only as a file of
// that very name, so no lookup can turn one kind into the other. What the
// file system drops from a name is dropped here first: the dots and spaces
// that end it ("x.bat. " opens x.bat), and a stream's name after the colon
// ("x.bat::$DATA"), which counts as a batch file here whatever the kernel
// makes of it, so that the doubt refuses rather than runs.
bool runsThroughCommandInterpreter(const char *program) {
    const char *name = program;
    for (const char *c = program; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/') name = c + 1;
    if (name == program && std::strlen(program) >= 2 && program[1] == ':') name = program + 2;  // "C:x.bat"
    const char *end = std::strchr(name, ':');
    if (end == nullptr) end = name + std::strlen(name);
    while (end > name && (end[-1] == '.' || end[-1] == ' ')) --end;
    if (end - name < 4 || end[-4] != '.') return false;
    return sameLetters(end - 3, "bat") || sameLetters(end - 3, "cmd");
}

}  // namespace kiv::os
