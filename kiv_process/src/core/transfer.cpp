// The two directions: descriptors and streams handed out, data sent and
// received in text mode, and each direction closed on request.
#include "kiv_process.h"
#include "os.h"

using namespace kiv::os;

namespace {

// A transfer in one thread may read a descriptor field while a close or a
// stop in another clears it; the field is accessed atomically so that the
// transfer sees either the open descriptor or 0, never a torn value.
int loadFd(const int *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
void storeFd(int *field, int value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

// The getters hand out a direction only while the record is alive.
int descriptorOf(const kiv_process *p, int kiv_process::*field) {
    return p != nullptr && p->alive == 1 ? loadFd(&(p->*field)) : 0;
}

FILE *streamOf(kiv_process *p, int kiv_process::*fd, FILE *kiv_process::*file, const char *mode) {
    const int open = descriptorOf(p, fd);
    if (open <= 0) return nullptr;
    if (p->*file == nullptr) p->*file = _fdopen(open, mode);
    return p->*file;
}

// The outermost object that exists is closed, and with it all below it: the
// stream owns its descriptor, the descriptor owns its pipe handle.
void closeDirection(FILE **file, int *fd, void **handle) {
    bool closedByStream = false;
    if (*file != nullptr) {
        fclose(*file);
        *file = nullptr;
        closedByStream = true;
    }
    const int open = loadFd(fd);
    if (open > 0) {
        // Cleared first, so that a transfer starting now finds no direction;
        // one already waiting on the pipe is woken by the close (on Linux).
        storeFd(fd, 0);
        if (!closedByStream) _close(open);
    }
    *handle = nullptr;
}

// Send and receive work on a direction for as long as it exists, whatever
// alive holds, so that what a child wrote before it ended can still be read.
// With no record or a direction not made or closed they fail and touch no
// descriptor (descriptor 0 is the host's own standard input).
int transferDescriptor(const kiv_process *p, int kiv_process::*field, const void *bytes, int count) {
    if (p == nullptr || count < 0 || (bytes == nullptr && count > 0)) return -1;
    const int fd = loadFd(&(p->*field));
    return fd > 0 ? fd : -1;
}

// A stream in binary mode says so, so that no runtime applies text rules of
// its own above the descriptor's.
bool binary(const kiv_process *p) { return p != nullptr && (p->flags & KIV_PROCESS_BINARY) != 0; }

}  // namespace

extern "C" int KIV_PROCESS_CALL kiv_process_getFromFd(kiv_process *p) {
    return descriptorOf(p, &kiv_process::fromFd);
}

extern "C" int KIV_PROCESS_CALL kiv_process_getToFd(kiv_process *p) {
    return descriptorOf(p, &kiv_process::toFd);
}

extern "C" FILE *KIV_PROCESS_CALL kiv_process_getFromFile(kiv_process *p) {
    return streamOf(p, &kiv_process::fromFd, &kiv_process::fromFile, binary(p) ? "rb" : "r");
}

extern "C" FILE *KIV_PROCESS_CALL kiv_process_getToFile(kiv_process *p) {
    return streamOf(p, &kiv_process::toFd, &kiv_process::toFile, binary(p) ? "wb" : "w");
}

extern "C" int KIV_PROCESS_CALL kiv_process_send(kiv_process *p, const void *data, int count) {
    const int fd = transferDescriptor(p, &kiv_process::toFd, data, count);
    if (fd < 0) return -1;
    if (count == 0) return 0;
    return _write(fd, data, static_cast<unsigned int>(count));
}

extern "C" int KIV_PROCESS_CALL kiv_process_receive(kiv_process *p, void *buffer, int count) {
    const int fd = transferDescriptor(p, &kiv_process::fromFd, buffer, count);
    if (fd < 0) return -1;
    if (count == 0) return 0;
    return _read(fd, buffer, static_cast<unsigned int>(count));
}

extern "C" void KIV_PROCESS_CALL kiv_process_closeFrom(kiv_process *p) {
    if (p == nullptr) return;
    closeDirection(&p->fromFile, &p->fromFd, &p->fromHandle);
}

extern "C" void KIV_PROCESS_CALL kiv_process_closeTo(kiv_process *p) {
    if (p == nullptr) return;
    closeDirection(&p->toFile, &p->toFd, &p->toHandle);
}
