// Making a record: private copies of the program and of the whole vector.
#include <cstdarg>
#include <cstddef>

#include "kiv_process.h"
#include "os.h"

using namespace kiv::os;

namespace {

void freeVector(char **vector, std::size_t count) {
    if (vector == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) heapFree(vector[i]);
    heapFree(vector);
}

// Copies entries 0..count-1 into a new null-terminated vector; null (with
// nothing left allocated) when memory runs out.
char **copyVector(const char *const *source, std::size_t count) {
    char **copy = static_cast<char **>(heapAllocate((count + 1) * sizeof(char *)));
    if (copy == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        copy[i] = heapDuplicate(source[i]);
        if (copy[i] == nullptr) {
            freeVector(copy, i);
            return nullptr;
        }
    }
    copy[count] = nullptr;
    return copy;
}

}  // namespace

extern "C" kiv_process *KIV_PROCESS_CALL kiv_process_createv(const char *const *argv) {
    kiv_process *p = static_cast<kiv_process *>(heapAllocate(sizeof(kiv_process)));
    if (p == nullptr) return nullptr;
    if (argv == nullptr || argv[0] == nullptr) {
        heapFree(p);
        return nullptr;
    }
    std::size_t argc = 0;
    while (argv[argc] != nullptr) ++argc;
    p->program = heapDuplicate(argv[0]);
    p->argv = p->program != nullptr ? copyVector(argv, argc) : nullptr;
    if (p->argv == nullptr) {
        heapFree(p->program);
        heapFree(p);
        return nullptr;
    }
    p->argc = static_cast<int>(argc);
    p->process = nullptr;
    p->fromHandle = nullptr;
    p->toHandle = nullptr;
    p->fromFd = 0;
    p->toFd = 0;
    p->fromFile = nullptr;
    p->toFile = nullptr;
    p->alive = 0;
    p->ownsConsole = 0;
    return p;
}

extern "C" kiv_process *KIV_PROCESS_CALL kiv_process_create(const char *program, ...) {
    if (program == nullptr) return nullptr;
    std::va_list args;
    va_start(args, program);
    std::size_t n = 0;
    while (va_arg(args, const char *) != nullptr) ++n;
    va_end(args);

    // The temporary vector holds copies, as the record will; it is freed
    // whatever the outcome.
    const std::size_t count = n + 1;
    const char **temporary = static_cast<const char **>(heapAllocate((count + 1) * sizeof(char *)));
    if (temporary == nullptr) return nullptr;
    std::size_t made = 0;
    bool copied = true;
    va_start(args, program);
    for (const char *entry = program; made < count; entry = va_arg(args, const char *)) {
        temporary[made] = heapDuplicate(entry);
        if (temporary[made] == nullptr) {
            copied = false;
            break;
        }
        ++made;
    }
    va_end(args);
    temporary[made] = nullptr;

    kiv_process *p = copied ? kiv_process_createv(temporary) : nullptr;
    freeVector(const_cast<char **>(temporary), made);
    return p;
}
