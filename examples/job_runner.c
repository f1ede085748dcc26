/* Runs a command many times, eight at a time, from one thread: each job's
 * output captured, its end noticed as soon as it comes, and the next job
 * started in its place.
 *
 *   job_runner COUNT program [argument...]
 *
 * Job N (0 to COUNT-1) gets N in the environment variable JOB. Prints, in
 * job order, each job that failed (its exit code, or the signal that ended
 * it, and its last line of output), then a summary; exits with 1 when a job
 * failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv_process.h"

#define RUNNING 8

struct job {
    char *output; /* what it wrote, captured */
    size_t size;
    int code;
    int signal;
    int started;
};

/* One of the eight places a job runs in. */
struct slot {
    kiv_process *child; /* null: free */
    int job;
    int ended;       /* its end was seen */
    int outputEnded; /* its output is read to the end */
};

static int startJob(struct slot *slot, int job, char *const *command) {
    char variable[32];
    const char *changes[2];
    slot->child = kiv_process_createv((const char *const *)command);
    slot->job = job;
    slot->ended = 0;
    slot->outputEnded = 0;
    if (slot->child == NULL) return 0;
    sprintf(variable, "JOB=%d", job);
    changes[0] = variable;
    changes[1] = NULL;
    kiv_process_changeEnvironment(slot->child, changes);
    /* Unix tools write LF lines and take their arguments as given. */
    return kiv_process_start(slot->child, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY | KIV_PROCESS_EXACT_ARGUMENTS);
}

static int receiveInto(kiv_process *child, struct job *job) {
    char buffer[4096];
    char *grown;
    const int got = kiv_process_receive(child, buffer, sizeof buffer);
    if (got <= 0) return got;
    grown = realloc(job->output, job->size + (size_t)got + 1);
    if (grown == NULL) return -1;
    job->output = grown;
    memcpy(job->output + job->size, buffer, (size_t)got);
    job->size += (size_t)got;
    job->output[job->size] = '\0';
    return got;
}

static void printLastLine(const struct job *job) {
    size_t end = job->size, start;
    if (end > 0 && job->output[end - 1] == '\n') --end;
    for (start = end; start > 0 && job->output[start - 1] != '\n'; --start) continue;
    if (end > start) printf(": %.*s", (int)(end - start), job->output + start);
    printf("\n");
}

int main(int argc, char **argv) {
    struct slot slots[RUNNING];
    kiv_process *records[RUNNING];
    int events[RUNNING];
    struct job *jobs;
    int count, next = 0, done = 0, failed = 0, lines = 0, i, j;
    if (argc < 3 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: job_runner COUNT program [argument...]\n");
        return 2;
    }
    count = atoi(argv[1]);
    jobs = calloc((size_t)count, sizeof *jobs);
    if (jobs == NULL) return 2;
    for (i = 0; i < RUNNING; ++i) slots[i].child = NULL;
    while (done < count) {
        /* Free places get the next jobs. */
        for (i = 0; i < RUNNING; ++i) {
            if (slots[i].child != NULL || next == count) continue;
            if (!startJob(&slots[i], next, argv + 2)) {
                fprintf(stderr, "job_runner: cannot start %s: %s\n", argv[2],
                        strerror(kiv_process_getStartError(slots[i].child)));
                return 2;
            }
            jobs[next++].started = 1;
        }
        for (i = 0; i < RUNNING; ++i) records[i] = slots[i].child;
        /* Whichever job has output or has ended; free places are null. */
        if (kiv_process_waitAny(records, RUNNING, -1, events) < 0) return 2;
        for (i = 0; i < RUNNING; ++i) {
            struct slot *slot = &slots[i];
            struct job *job = slot->child != NULL ? &jobs[slot->job] : NULL;
            if ((events[i] & KIV_PROCESS_PIPE_FROM) != 0 && receiveInto(slot->child, job) <= 0) {
                /* At its end a direction stays ready, as a descriptor does
                 * for poll: closed, it is watched no more. */
                kiv_process_closeFrom(slot->child);
                slot->outputEnded = 1;
            }
            if ((events[i] & KIV_PROCESS_ENDED) != 0) slot->ended = 1;
            if (job == NULL || !slot->ended || !slot->outputEnded) continue;
            kiv_process_getExitCode(slot->child, &job->code);
            kiv_process_getEndSignal(slot->child, &job->signal);
            kiv_process_release(slot->child, KIV_PROCESS_STOP_WAIT);
            slot->child = NULL;
            ++done;
        }
    }
    for (j = 0; j < count; ++j) {
        for (i = 0; i < (int)jobs[j].size; ++i) lines += jobs[j].output[i] == '\n';
        if (jobs[j].code == 0 && jobs[j].signal == 0) continue;
        ++failed;
        if (jobs[j].signal != 0) printf("job %d: ended by signal %d", j, jobs[j].signal);
        else printf("job %d: exit code %d", j, jobs[j].code);
        printLastLine(&jobs[j]);
    }
    printf("%d jobs, %d at a time: %d succeeded, %d failed, %d lines of output\n", count, RUNNING, count - failed,
           failed, lines);
    for (j = 0; j < count; ++j) free(jobs[j].output);
    free(jobs);
    return failed > 0 ? 1 : 0;
}
