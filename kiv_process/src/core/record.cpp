// Making a record: private copies of the program and of the whole vector.
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "direction.h"
#include "kiv_process.h"
#include "os/os.h"
#include "use_gate.h"

using namespace kiv::os;

namespace {

void freeVector(char **vector, std::size_t count) {
    if (vector == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) heapFree(vector[i]);
    heapFree(vector);
}

// Copies size bytes of text, its zero byte included, to *out and moves *out
// past the copy.
char *copyBytes(const char *text, std::size_t size, char **out) {
    char *copy = *out;
    std::memcpy(copy, text, size);
    *out += size;
    return copy;
}

}  // namespace

extern "C" kiv_process *KIV_PROCESS_CALL kiv_process_createv(const char *const *argv) {
    if (argv == nullptr || argv[0] == nullptr) return nullptr;
    // The program is entry 0 and has a copy of its own besides.
    const std::size_t programBytes = std::strlen(argv[0]) + 1;
    std::size_t argc = 1;
    std::size_t textBytes = 2 * programBytes;
    while (argv[argc] != nullptr) textBytes += std::strlen(argv[argc++]) + 1;
    // The record, its vector and every string in one block, so that making
    // and releasing a record is one allocation and one free; the record owns
    // the copies all the same, the program and entry 0 separately.
    const std::size_t vectorBytes = (argc + 1) * sizeof(char *);
    char *block = static_cast<char *>(heapAllocate(sizeof(kiv_process) + vectorBytes + textBytes));
    if (block == nullptr) return nullptr;
    kiv_process *p = reinterpret_cast<kiv_process *>(block);
    p->argv = reinterpret_cast<char **>(block + sizeof(kiv_process));
    char *text = block + sizeof(kiv_process) + vectorBytes;
    p->program = copyBytes(argv[0], programBytes, &text);
    p->argv[0] = copyBytes(argv[0], programBytes, &text);
    for (std::size_t i = 1; i < argc; ++i) p->argv[i] = copyBytes(argv[i], std::strlen(argv[i]) + 1, &text);
    p->argv[argc] = nullptr;
    p->argc = static_cast<int>(argc);
    p->process = nullptr;
    for (const kiv::core::Direction *d : kiv::core::kDirections) {
        p->*d->handle = nullptr;
        p->*d->fd = 0;
        p->*d->file = nullptr;
        p->*d->use = kiv::core::kGateShut;
    }
    p->alive = 0;
    p->ownsConsole = 0;
    p->directory = nullptr;
    p->environment = nullptr;
    p->exitCode = 0;
    p->exitKnown = 0;
    p->flags = 0;
    p->group = nullptr;
    p->processUse = kiv::core::kGateShut;
    p->environmentChanges = nullptr;
    p->startError = 0;
    p->endSignal = 0;
    p->useCopy = processCopy();
    for (int i = 0; i < 3; ++i) {
        p->streamKind[i] = KIV_PROCESS_STREAM_HOST;
        p->streamPath[i] = nullptr;
    }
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
