#include <stdio.h>

#include "kiv_process.h"

int main(void) {
    char reply[4096];
    int n;
    kiv_process *child = kiv_process_create("sort", NULL);
    if (!kiv_process_start(child, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM)) {
        fprintf(stderr, "cannot start sort\n");
        kiv_process_release(child, KIV_PROCESS_STOP_WAIT); /* null is fine */
        return 1;
    }
    kiv_process_send(child, "pear\napple\n", 11); /* goes out as CR LF lines */
    kiv_process_closeTo(child);                   /* sort sees the end of its input */
    while ((n = kiv_process_receive(child, reply, (int)sizeof reply)) > 0)
        fwrite(reply, 1, (size_t)n, stdout);      /* CR LF comes back as LF */
    kiv_process_stop(child, KIV_PROCESS_STOP_WAIT); /* waits for sort to end */
    kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
    return 0;
}
