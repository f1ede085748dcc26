/* An interactive session with a calculator: each question goes to the
 * child as it is read, and each answer is awaited with a time limit of its
 * own, so that a question the child cannot answer ends the session instead
 * of hanging it.
 *
 *   bc_session MILLISECONDS [program [argument...]]   (default: bc -q)
 *
 * Reads questions from standard input, one per line, and prints each answer
 * line. Exits with 0 at the end of the questions, 1 when an answer did not
 * come within the limit, 127 when the calculator could not start. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv_process.h"

/* Receives one answer line into line (at most size - 1 bytes and a zero
 * byte), waiting at most milliseconds for each piece of it. 1 when a whole
 * line came, 0 when the time ran out or the calculator ended. */
static int answer(kiv_process *bc, char *line, int size, int milliseconds) {
    int used = 0;
    while (used < size - 1) {
        int n;
        if (kiv_process_waitOutput(bc, milliseconds) <= 0) return 0;
        n = kiv_process_receive(bc, line + used, 1);
        if (n <= 0) return 0;
        used += n;
        if (line[used - 1] == '\n') break;
    }
    line[used] = '\0';
    return 1;
}

int main(int argc, char **argv) {
    static const char *const default_calculator[] = {"bc", "-q", NULL};
    const char *const *program = argc > 2 ? (const char *const *)(argv + 2) : default_calculator;
    kiv_process *bc;
    char question[1024];
    char reply[1024];
    int limit;
    int status = 0;
    if (argc < 2) {
        fprintf(stderr, "usage: bc_session MILLISECONDS [program [argument...]]\n");
        return 2;
    }
    limit = atoi(argv[1]);
    bc = kiv_process_createv(program);
    /* Binary: bc reads and writes plain LF lines on every platform; exact:
     * each argument reaches the calculator as one. */
    if (!kiv_process_start(bc, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY |
                                   KIV_PROCESS_EXACT_ARGUMENTS)) {
        fprintf(stderr, "bc_session: cannot start %s: %s\n", program[0], strerror(kiv_process_getStartError(bc)));
        kiv_process_release(bc, KIV_PROCESS_STOP_WAIT);
        return 127;
    }
    while (fgets(question, sizeof question, stdin) != NULL) {
        const int length = (int)strlen(question);
        if (kiv_process_send(bc, question, length) != length || !answer(bc, reply, (int)sizeof reply, limit)) {
            fprintf(stderr, "bc_session: no answer to %s within %d ms\n", question, limit);
            status = 1;
            break;
        }
        printf("%s", reply);
    }
    /* Ends a calculator that still thinks; one that is done sees the end of
     * its input and quits. */
    kiv_process_release(bc, status != 0 ? KIV_PROCESS_STOP_TERMINATE : KIV_PROCESS_STOP_WAIT);
    return status;
}
