/* Runs a command as a build tool runs a compiler: its output and error
 * messages captured together, in the order written, under a time limit that
 * covers the command and anything it leaves holding its output, and its
 * exit code.
 *
 *   run_command MILLISECONDS program [argument...]
 *
 * Prints what the command wrote, then its exit code; exits with that code,
 * or 124 when the time ran out and 127 when the command could not start. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv_process.h"

int main(int argc, char **argv) {
    kiv_process *child;
    kiv_process_capture output;
    int ran;
    int code = 0;
    if (argc < 3) {
        fprintf(stderr, "usage: run_command MILLISECONDS program [argument...]\n");
        return 2;
    }
    child = kiv_process_createv((const char *const *)(argv + 2));
    /* No input; standard error into the output, in the order written; the
     * arguments as given and the bytes as written (Unix tools write LF
     * lines); the command's whole group ended if the time runs out. */
    ran = kiv_process_run(child,
                          KIV_PROCESS_ERROR_TO_FROM | KIV_PROCESS_EXACT_ARGUMENTS | KIV_PROCESS_BINARY |
                              KIV_PROCESS_OWN_GROUP,
                          NULL, 0, atoi(argv[1]), &output, NULL);
    if (ran < 0) {
        fprintf(stderr, "run_command: cannot start %s: %s\n", argv[2], strerror(kiv_process_getStartError(child)));
        kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
        return 127;
    }
    fwrite(output.data, 1, output.size, stdout);
    fflush(stdout); /* before any message on standard error */
    kiv_process_freeCapture(&output);
    if (ran == 0) fprintf(stderr, "run_command: %s ran out of time\n", argv[2]);
    kiv_process_getExitCode(child, &code); /* 256 when the limit ended it */
    printf("exit code %d\n", code);
    kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
    return ran == 0 ? 124 : code;
}
