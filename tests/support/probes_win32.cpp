// Raw access to the pipes of the Win32 layer, the host's standard input
// replaced, and what is particular to running under Wine.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <string>

#include "test_support.h"

namespace kivtest {

void rawWrite(void *pipeHandle, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(pipeHandle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return;
        done += n;
    }
}

std::string rawRead(void *pipeHandle, size_t atMost) {
    std::string buf(atMost, '\0');
    DWORD n = 0;
    if (!ReadFile(pipeHandle, &buf[0], static_cast<DWORD>(atMost), &n, nullptr)) n = 0;
    buf.resize(n);
    return buf;
}

bool pipeWritersGone(void *pipeHandle) {
    DWORD n = 0;
    return !PeekNamedPipe(pipeHandle, nullptr, 0, nullptr, &n, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}

size_t rawAvailable(void *pipeHandle) {
    DWORD n = 0;
    return PeekNamedPipe(pipeHandle, nullptr, 0, nullptr, &n, nullptr) ? n : 0;
}

PipeReadCopy::PipeReadCopy(void *pipeHandle) {
    HANDLE copy = nullptr;
    valid_ = DuplicateHandle(GetCurrentProcess(), pipeHandle, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS) != FALSE;
    copy_ = reinterpret_cast<std::intptr_t>(copy);
}

PipeReadCopy::~PipeReadCopy() {
    if (valid_) CloseHandle(reinterpret_cast<HANDLE>(copy_));
}

bool PipeReadCopy::writersGone() const { return valid_ && pipeWritersGone(reinterpret_cast<HANDLE>(copy_)); }

HostInputWithData::HostInputWithData(const std::string &data) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return;
    DWORD put = 0;
    WriteFile(w, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
    saved_ = _dup(0);
    _dup2(fd, 0);
    _close(fd);
    writer_ = w;
}

HostInputWithData::~HostInputWithData() {
    if (saved_ >= 0) {
        _dup2(saved_, 0);
        _close(saved_);
    } else {
        _close(0);
    }
    CloseHandle(writer_);
}

size_t HostInputWithData::waiting() const {
    DWORD n = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(0));
    return PeekNamedPipe(h, nullptr, 0, nullptr, &n, nullptr) ? n : 0;
}

bool underWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {
std::atomic<int> retries{0};
}

// Wine's CreateProcess, under a quick succession of starts and exits, now
// and then fails with ERROR_INTERNAL_ERROR (seen also: ERROR_NO_MORE_FILES)
// where Windows would not; a failed start has cleaned up after itself, so
// the same record may start again.
int startChild(kiv_process *p, int flags) {
    int started = kiv_process_start(p, flags);
    for (int again = 0; started == 0 && again < 2 && underWine(); ++again) {
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR && error != ERROR_NO_MORE_FILES) break;
        ++retries;
        started = kiv_process_start(p, flags);
    }
    return started;
}

int emulatorRetries() { return retries; }

}  // namespace kivtest
