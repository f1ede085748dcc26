// What the record gives every later child besides its command line: the
// directory it runs in and its environment.
#include "child_setting.h"

#include <cstring>

#include "kiv_process.h"
#include "os/os.h"

using namespace kiv::os;

namespace {

// The setting in *field is replaced only once its successor exists, so a
// call that fails leaves the earlier one in force.
void replace(char **field, char *value) {
    heapFree(*field);
    *field = value;
}

// The bytes of a block's strings with their zero bytes, the block's last
// zero byte not counted.
std::size_t blockLength(const char *block) {
    const char *s = block;
    while (*s != '\0') s += std::strlen(s) + 1;
    return static_cast<std::size_t>(s - block);
}

// A variable's name is what comes before the first '=' of its entry ("NAME"
// alone, in a change that removes it, is all name). Windows keeps entries
// that begin with '=' of its own ("=C:=C:\dir"): their name counts as empty
// and no change can name them.
std::size_t nameLength(const char *entry) {
    const char *equals = std::strchr(entry, '=');
    return equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
}

char folded(char c) {
    return kVariableNamesIgnoreCase && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameName(const char *a, const char *b) {
    const std::size_t length = nameLength(a);
    if (nameLength(b) != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (folded(a[i]) != folded(b[i])) return false;
    return true;
}

// The change that decides the variable of entry: the last that names it.
const char *lastChangeOf(const char *changes, const char *entry) {
    const char *last = nullptr;
    for (const char *c = changes; *c != '\0'; c += std::strlen(c) + 1)
        if (sameName(c, entry)) last = c;
    return last;
}

// The changed environment, in a block made to hold base and changes whole:
// base's entries that no change names, in their order, then every variable
// that the changes set, as its last change sets it.
char *applyChanges(const char *base, const char *changes) {
    char *block = static_cast<char *>(heapAllocate(blockLength(base) + blockLength(changes) + 2));
    if (block == nullptr) return nullptr;
    char *end = block;
    const auto append = [&end](const char *entry) {
        const std::size_t length = std::strlen(entry) + 1;
        std::memcpy(end, entry, length);
        end += length;
    };
    for (const char *e = base; *e != '\0'; e += std::strlen(e) + 1)
        if (lastChangeOf(changes, e) == nullptr) append(e);
    for (const char *c = changes; *c != '\0'; c += std::strlen(c) + 1)
        if (std::strchr(c, '=') != nullptr && lastChangeOf(changes, c) == c) append(c);
    end[0] = '\0';
    end[1] = '\0';
    return block;
}

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_setDirectory(kiv_process *p, const char *directory) {
    if (p == nullptr) return 0;
    char *copy = nullptr;
    if (directory != nullptr && (copy = heapDuplicate(directory)) == nullptr) return 0;
    replace(&p->directory, copy);
    return 1;
}

extern "C" int KIV_PROCESS_CALL kiv_process_setEnvironment(kiv_process *p, const char *const *variables) {
    if (p == nullptr) return 0;
    if (variables == nullptr) {
        replace(&p->environment, nullptr);
        return 1;
    }
    for (const char *const *v = variables; *v != nullptr; ++v)
        if (std::strchr(*v, '=') == nullptr) return 0;
    char *block = heapStringBlock(variables);
    if (block == nullptr) return 0;
    replace(&p->environment, block);
    return 1;
}

// Kept as given, and applied at each start to the environment of that
// moment: a host that changes its own environment later is seen by the
// children it starts later.
extern "C" int KIV_PROCESS_CALL kiv_process_changeEnvironment(kiv_process *p, const char *const *changes) {
    if (p == nullptr) return 0;
    if (changes == nullptr || *changes == nullptr) {
        replace(&p->environmentChanges, nullptr);
        return 1;
    }
    for (const char *const *c = changes; *c != nullptr; ++c)
        if (nameLength(*c) == 0) return 0;
    char *block = heapStringBlock(changes);
    if (block == nullptr) return 0;
    replace(&p->environmentChanges, block);
    return 1;
}

bool kiv::core::changedEnvironment(const kiv_process *p, bool utf8, char **block) {
    *block = nullptr;
    if (p->environmentChanges == nullptr) return true;
    if (p->environment != nullptr) {
        *block = applyChanges(p->environment, p->environmentChanges);
        return *block != nullptr;
    }
    char *host = hostEnvironment(utf8);
    if (host == nullptr) return false;
    *block = applyChanges(host, p->environmentChanges);
    heapFree(host);
    return *block != nullptr;
}
