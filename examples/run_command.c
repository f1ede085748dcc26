/* Runs a command as a build tool runs a compiler: its output and error
 * messages captured together, in the order written, a time limit, and its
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

#ifdef _WIN32
#include <process.h>
#include <windows.h>
static unsigned __stdcall collect(void *child);
#else
#include <pthread.h>
static void *collect(void *child);
#endif

/* Reads the child's merged output to its end, in a thread of its own, so
 * that the main thread can wait with a time limit meanwhile. */
static void copy_output(kiv_process *child) {
    char buffer[4096];
    int n;
    while ((n = kiv_process_receive(child, buffer, (int)sizeof buffer)) > 0)
        fwrite(buffer, 1, (size_t)n, stdout);
}

#ifdef _WIN32
static unsigned __stdcall collect(void *child) {
    copy_output((kiv_process *)child);
    return 0;
}
#else
static void *collect(void *child) {
    copy_output((kiv_process *)child);
    return NULL;
}
#endif

int main(int argc, char **argv) {
    kiv_process *child;
    int code = 0;
    int timed_out = 0;
#ifdef _WIN32
    HANDLE reader;
#else
    pthread_t reader;
#endif
    if (argc < 3) {
        fprintf(stderr, "usage: run_command MILLISECONDS program [argument...]\n");
        return 2;
    }
    child = kiv_process_createv((const char *const *)(argv + 2));
    /* No input; output and standard error into one pipe; the arguments as
     * given and the bytes as written (Unix tools write LF lines). */
    if (!kiv_process_start(child, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM |
                                      KIV_PROCESS_EXACT_ARGUMENTS | KIV_PROCESS_BINARY)) {
        fprintf(stderr, "run_command: cannot start %s: %s\n", argv[2], strerror(kiv_process_getStartError(child)));
        kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
        return 127;
    }
    kiv_process_closeTo(child);
#ifdef _WIN32
    reader = (HANDLE)_beginthreadex(NULL, 0, collect, child, 0, NULL);
#else
    pthread_create(&reader, NULL, collect, child);
#endif
    if (kiv_process_wait(child, atoi(argv[1])) == 0) {
        /* Time is up: ending the child ends its output, and the reader's wait. */
        kiv_process_stop(child, KIV_PROCESS_STOP_TERMINATE);
        fprintf(stderr, "run_command: %s ran out of time\n", argv[2]);
        timed_out = 1;
    }
#ifdef _WIN32
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
#else
    pthread_join(reader, NULL);
#endif
    kiv_process_getExitCode(child, &code); /* 256 when the stop above ended it */
    printf("exit code %d\n", code);
    kiv_process_release(child, KIV_PROCESS_STOP_WAIT);
    return timed_out ? 124 : code;
}
