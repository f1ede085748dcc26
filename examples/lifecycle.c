#include <stdio.h>
#include <string.h>

#include "kiv_process.h"

int main(void) {
    char reply[4096];
    int n;
    kiv_process *child = kiv_process_create("sort", NULL);
    /* A Unix tool reads and writes LF lines (binary: no CR added or taken)
     * and its arguments as given (exact: nothing re-split). */
    if (!kiv_process_start(child, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY |
                                      KIV_PROCESS_EXACT_ARGUMENTS)) {
        fprintf(stderr, "cannot start sort: %s\n", strerror(kiv_process_getStartError(child)));
        kiv_process_release(child, KIV_PROCESS_STOP_WAIT); /* null is fine */
        return 1;
    }
    kiv_process_send(child, "pear\napple\n", 11);
    kiv_process_closeTo(child);                   /* sort sees the end of its input */
    while ((n = kiv_process_receive(child, reply, (int)sizeof reply)) > 0)
        fwrite(reply, 1, (size_t)n, stdout);
    kiv_process_stop(child, KIV_PROCESS_STOP_WAIT); /* waits for sort to end */
    kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
    return 0;
}
