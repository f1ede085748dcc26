// Files opened by a narrow name, in the ANSI code page or in UTF-8.
#include <cstring>

#include "wide_text.h"
#include "win32_os.h"

namespace kiv::os {

HANDLE openFile(const char *name, bool utf8, DWORD access, DWORD share, SECURITY_ATTRIBUTES *attributes,
                DWORD disposition) {
    if (!utf8) return CreateFileA(name, access, share, attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE file = INVALID_HANDLE_VALUE;
    wchar_t *wide = wideFromUtf8(name, std::strlen(name) + 1);
    if (wide != nullptr)
        file = CreateFileW(wide, access, share, attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    heapFree(wide);
    return file;
}

}  // namespace kiv::os
