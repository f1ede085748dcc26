/* Example host: feeds a text file through a child program (by default the
 * system's sort on the bundled sample) and prints what comes back.
 *
 *   sort_host [file [program [argument...]]]
 *
 * A writer thread sends the file while the main thread receives, so neither
 * side can stall on a full pipe, however large the file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv_process.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
typedef HANDLE thread_t;
#else
#include <pthread.h>
typedef pthread_t thread_t;
#endif

struct feed {
    kiv_process *child;
    FILE *input;
    int failed;
};

static void feed_child(struct feed *f) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f->input)) > 0) {
        if (kiv_process_send(f->child, buffer, (int)n) != (int)n) {
            f->failed = 1;
            break;
        }
    }
    /* The end of its input is what lets a filter like sort produce output. */
    kiv_process_closeTo(f->child);
}

#ifdef _WIN32
static unsigned __stdcall writer(void *arg) {
    feed_child((struct feed *)arg);
    return 0;
}
static int start_thread(thread_t *t, struct feed *f) {
    *t = (HANDLE)_beginthreadex(NULL, 0, writer, f, 0, NULL);
    return *t != NULL;
}
static void join_thread(thread_t t) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}
#else
static void *writer(void *arg) {
    feed_child((struct feed *)arg);
    return NULL;
}
static int start_thread(thread_t *t, struct feed *f) { return pthread_create(t, NULL, writer, f) == 0; }
static void join_thread(thread_t t) { pthread_join(t, NULL); }
#endif

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : KIV_EXAMPLE_SAMPLE;
    const char *default_command[] = {"sort", NULL};
    const char *const *command = argc > 2 ? (const char *const *)(argv + 2) : default_command;
    struct feed f;
    thread_t thread;
    char buffer[65536];
    int n;
    int status = 0;

    f.input = fopen(path, "rb");
    if (f.input == NULL) {
        fprintf(stderr, "sort_host: cannot open %s\n", path);
        return 2;
    }
    f.child = kiv_process_createv(command);
    f.failed = 0;
    if (f.child == NULL) {
        fprintf(stderr, "sort_host: out of memory\n");
        fclose(f.input);
        return 2;
    }
    /* sort reads and writes LF lines and takes its arguments as given:
     * bytes unchanged (binary), the vector exact. */
    if (!kiv_process_start(f.child, KIV_PROCESS_PIPE_TO | KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY |
                                        KIV_PROCESS_EXACT_ARGUMENTS)) {
        fprintf(stderr, "sort_host: cannot start %s: %s\n", command[0], strerror(kiv_process_getStartError(f.child)));
        kiv_process_release(f.child, KIV_PROCESS_STOP_WAIT);
        fclose(f.input);
        return 3;
    }
    if (!start_thread(&thread, &f)) {
        fprintf(stderr, "sort_host: cannot start the writer thread\n");
        kiv_process_release(f.child, KIV_PROCESS_STOP_TERMINATE);
        fclose(f.input);
        return 2;
    }
    while ((n = kiv_process_receive(f.child, buffer, (int)sizeof buffer)) > 0)
        fwrite(buffer, 1, (size_t)n, stdout);
    if (n < 0) {
        fprintf(stderr, "sort_host: reading from %s failed\n", command[0]);
        status = 4;
    }
    join_thread(thread);
    if (f.failed) {
        fprintf(stderr, "sort_host: %s stopped reading its input\n", command[0]);
        status = 4;
    }
    kiv_process_release(f.child, KIV_PROCESS_STOP_WAIT);
    fclose(f.input);
    return status;
}
