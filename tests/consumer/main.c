/* Runs a child through the installed library and checks what comes back. */
#include <stdio.h>
#include <string.h>

#include "kiv_process.h"

int main(void) {
    char reply[256];
    int n;
    int total = 0;
    kiv_process *child = kiv_process_create("echo", "installed", "and", "linked", NULL);
    if (!kiv_process_start(child, KIV_PROCESS_PIPE_FROM)) {
        fprintf(stderr, "consumer: cannot start echo\n");
        kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
        return 1;
    }
    while ((n = kiv_process_receive(child, reply + total, (int)sizeof reply - 1 - total)) > 0) total += n;
    /* Each receive was capped at the space left less one byte, so total stays at most 255 and the
       terminator always fits; the loop stops once receive returns zero or less. */
    reply[total] = '\0';
    kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
    fputs(reply, stdout);
    /* Exits 0 only when echo's output is exactly its three arguments joined by spaces, plus a
       newline. */
    return strcmp(reply, "installed and linked\n") == 0 ? 0 : 1;
}
