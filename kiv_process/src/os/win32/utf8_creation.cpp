#include "utf8_creation.h"

#include <cstddef>
#include <cstring>

#include "wide_text.h"

namespace kiv::os {

// The A and W start-up records differ only in the types of three string
// fields (reserved, desktop, title), which the library leaves null, so one
// record serves both calls, the extended one's attribute list included.
static_assert(sizeof(STARTUPINFOA) == sizeof(STARTUPINFOW) && sizeof(STARTUPINFOEXA) == sizeof(STARTUPINFOEXW),
              "the start-up records must have one layout");
static_assert(offsetof(STARTUPINFOA, dwFlags) == offsetof(STARTUPINFOW, dwFlags) &&
                  offsetof(STARTUPINFOA, hStdError) == offsetof(STARTUPINFOW, hStdError),
              "the start-up records must have one layout");

namespace {

// The block's bytes, its closing zero byte included.
std::size_t blockBytes(const char *block) {
    const char *end = block;
    while (*end != '\0') end += std::strlen(end) + 1;
    return static_cast<std::size_t>(end - block) + 1;
}

}  // namespace

bool createProcessUtf8(const ChildStart &start, BOOL inherit, DWORD creationFlags, STARTUPINFOA *startup,
                       PROCESS_INFORMATION *created) {
    wchar_t *line = wideFromUtf8(start.commandLine, std::strlen(start.commandLine));
    wchar_t *directory = nullptr;
    wchar_t *environment = nullptr;
    const bool converted =
        line != nullptr &&
        (start.directory == nullptr ||
         (directory = wideFromUtf8(start.directory, std::strlen(start.directory))) != nullptr) &&
        (start.environment == nullptr ||
         (environment = wideFromUtf8(start.environment, blockBytes(start.environment))) != nullptr);
    const DWORD wideFlags = creationFlags | (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
    const bool made = converted && CreateProcessW(nullptr, line, nullptr, nullptr, inherit, wideFlags, environment,
                                                  directory, reinterpret_cast<STARTUPINFOW *>(startup), created);
    const DWORD whyNot = GetLastError();
    heapFree(line);
    heapFree(directory);
    heapFree(environment);
    SetLastError(whyNot);
    return made;
}

}  // namespace kiv::os
