/* The public header as a C89 translation unit sees it. */
#include "kiv_process.h"

int kiv_header_c89_uses(void);

int kiv_header_c89_uses(void) {
    kiv_process *p = kiv_process_create("prog", "arg", (const char *)0);
    int ok = kiv_process_start(p, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM);
    ok += kiv_process_interrupt(p) + kiv_process_getStartError(p);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    return ok;
}
