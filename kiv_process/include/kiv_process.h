/*
 * kiv_process: run a program as a child process and talk to it through its
 * standard input, standard output and (on request) standard error.
 *
 * A record describes one child: the program and its arguments, and once the
 * child runs, its process handle and the host's ends of its pipes. The host
 * owns the record from create to release and passes it back to every call.
 *
 * Threads on one record, on every platform:
 *   - The transfers and queries may run in several threads at once: send,
 *     receive, receiveError, reads and writes of the record's streams, the
 *     getters of the directions, kiv_process_isAlive, kiv_process_getId,
 *     kiv_process_wait, kiv_process_getExitCode, kiv_process_getStartError,
 *     kiv_process_interrupt, kiv_process_getPid, kiv_process_getEndSignal,
 *     kiv_process_getEndHandle and kiv_process_waitAny (on every record it
 *     watches). Transfers on one direction take turns, so the
 *     bytes of one send are never mixed with another's.
 *   - While any of those runs, another thread may call kiv_process_closeFrom,
 *     kiv_process_closeTo, kiv_process_closeError or kiv_process_stop in
 *     any mode (a watchdog). A
 *     transfer that began before the close completes on the direction's pipe
 *     or returns as its text says (0, the count so far, or -1); one that
 *     begins after it returns -1 and touches no descriptor. No call ever
 *     reads or writes a pipe that a later start got: the close gives the
 *     descriptor number back only once the last call inside the direction
 *     has left, in whichever thread leaves last. isAlive and getId answer as
 *     if they ran wholly before or wholly after a concurrent stop (1 and the
 *     record's value, or 0 and 0), and no call uses a handle the stop closed.
 *     A wait that begins once a stop has begun answers 1 if the code is
 *     known by then, else -1; a wait already waiting keeps the child's
 *     handle until it returns, and a stop in the WAIT mode waits for it.
 *   - kiv_process_start and kiv_process_release run only while no other call
 *     on the record runs: release once the others have returned.
 * Anything else on one record from two threads at once is not allowed.
 * Threads may start records of their own at the same time: the library's
 * starts take turns, and each child gets exactly its own pipes; on Linux no
 * descriptor of the library is ever open on 0, 1 or 2 where such a start
 * could hand it to its child. On Windows a start still points the process's
 * standard handles at the child's pipes for the moment of creation, so other
 * code of the host that creates processes inheriting handles (or uses the
 * standard handles) at that moment is not covered; on Linux the host's
 * descriptors 0, 1 and 2 are never touched.
 * On Linux a host may fork while its other threads are inside the library:
 * the fork waits for a start under way, and the forked process can start
 * children of its own and close the directions of records it copied.
 *
 * Directions: From is the child's standard output as the host reads it; To
 * is the child's standard input as the host writes it; Error, made only with
 * KIV_PROCESS_PIPE_ERROR, is the child's standard error as the host reads
 * it. What the header says of From (receive, the held byte, the getters,
 * the close and its wake) holds for Error through its own operations.
 *
 * Text mode applies to every direction, whether through send/receive, the
 * descriptors or the streams:
 *   - written data: every LF goes out as CR LF, nothing else changes; the
 *     result counts the caller's bytes;
 *   - read data: CR LF comes back as LF, a lone CR stays a CR (a read whose
 *     last byte is a CR waits for the next byte to decide), and 0x1A ends the
 *     data: the bytes before it are delivered and every later read gives 0
 *     until the direction is closed.
 * KIV_PROCESS_BINARY turns text mode off for a start (below).
 *
 * The child's command line is every argument followed by one space, with no
 * quoting: an argument that holds a space reaches the child as two. The line
 * is the host's own text, read by whatever reads it: a batch file (.bat,
 * .cmd) on Windows runs in the command interpreter, which reads the line as
 * commands (& | < > ^ % and quotes act), so a host that puts text it did not
 * write itself into such a line runs that text. KIV_PROCESS_EXACT_ARGUMENTS
 * passes the vector exactly instead, batch files included (below).
 *
 * Descriptors are those of the C runtime that the library uses. On Windows
 * they are descriptors of the library's own C runtime instance; on Linux the
 * number is the pipe's own file descriptor (close-on-exec, in non-blocking
 * mode), so a host may poll() it, but reading, writing and closing must go
 * through the library's streams or send/receive/close so that text mode
 * holds; those block as described below. fileno() of a stream is its
 * direction's descriptor on both platforms (on Linux with the GNU C library;
 * another C library there gives -1).
 *
 * A byte held back: a read whose data ends in a CR reads one byte more to
 * decide it. When that byte is not an LF, the CR is delivered and the byte is
 * kept by the library for the next read, so the pipe can be empty although a
 * byte waits. This happens only right after a receive (or stream read) whose
 * data ends in CR. A host that poll()s the From descriptor receives once more
 * after such a receive before it polls: on Linux that receive delivers the
 * kept byte without waiting on the pipe (when the kept byte is itself a CR,
 * it waits for the byte after it, as any trailing CR does), or returns 0 at
 * the end; the Windows runtime's read waits there for more data or the end.
 *
 * A child left running (stop or release in a mode other than WAIT and
 * TERMINATE) costs the host, on Linux, one descriptor while it runs, and
 * nothing once it has ended and the library has run again: any start, and
 * any stop, release or close that has a child or a direction to end, reaps
 * detached children that have ended. On Windows it costs nothing: its handle
 * is closed at once.
 */
#ifndef KIV_PROCESS_H
#define KIV_PROCESS_H

#include <stdio.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KIV_PROCESS_BUILD)
#    define KIV_PROCESS_API __declspec(dllexport)
#  elif defined(KIV_PROCESS_STATIC)
#    define KIV_PROCESS_API
#  else
#    define KIV_PROCESS_API __declspec(dllimport)
#  endif
#  define KIV_PROCESS_CALL __cdecl
#else
#  if defined(KIV_PROCESS_BUILD)
#    define KIV_PROCESS_API __attribute__((visibility("default")))
#  else
#    define KIV_PROCESS_API
#  endif
#  define KIV_PROCESS_CALL
#endif

/* A list that must end with a null pointer: GCC and Clang warn (-Wformat,
 * in -Wall) about a call of kiv_process_create whose list lacks it, which
 * would otherwise read past the caller's arguments. */
#if defined(__GNUC__) || defined(__clang__)
#  define KIV_PROCESS_NULL_TERMINATED __attribute__((sentinel))
#else
#  define KIV_PROCESS_NULL_TERMINATED
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Start flags: which of the child's standard streams get a pipe. These
 * bits have a meaning; every other bit is ignored. */
#define KIV_PROCESS_PIPE_TO 1   /* the child's standard input */
#define KIV_PROCESS_PIPE_FROM 2 /* the child's standard output */
/* With KIV_PROCESS_PIPE_FROM, the child's standard error goes into the From
 * pipe too, in the order the child writes; without it, ignored. */
#define KIV_PROCESS_ERROR_TO_FROM 4
/* Opt-in start flags; a start without them behaves as described above.
 *
 * KIV_PROCESS_BINARY: every direction passes bytes unchanged, through
 * send/receive, the descriptors and the streams: no LF to CR LF, no CR LF to
 * LF, 0x1A is data, no byte is held back. On Windows the descriptors are in
 * the runtime's binary mode; on Linux the text codec is skipped and a
 * transfer costs the raw pipe calls. Use it for programs that expect LF line
 * ends (Unix tools) and for any binary data.
 *
 * KIV_PROCESS_EXACT_ARGUMENTS: the child receives exactly the record's
 * vector as its arguments, program included, whatever the strings hold
 * (blanks, empty strings, quotes, backslashes). The command line is built by
 * the C runtime's quoting rules, so the child's runtime splits it back into
 * the same vector (on Linux the child gets that vector as its argv). The
 * program is looked up as without the flag. A program (entry 0) that holds a
 * double quote, or that must be quoted and ends in a backslash, cannot be
 * written for the runtime's reading of a program name: the start fails.
 * Children that read the command line by other rules (programs that parse
 * it themselves) are beyond what any quoting can promise on Windows; but a
 * batch file, which the kernel runs through the command interpreter, never
 * gets an argument that runs as a command. A program is a batch file when
 * its name (entry 0 as given, the dots and spaces that end it dropped, as
 * the file system drops them) ends in .bat or .cmd, in any case; a name
 * without an extension is looked up as .exe and is never one. Its line is
 * written for the interpreter: an entry of letters, digits and -_.:/\+@
 * alone stays bare, any other is put in double quotes, and the script reads
 * each argument exactly as %~1, %~2 ... (%1 shows the quotes; the
 * interpreter splits bare text at , ; = too, so such entries are quoted). An
 * entry that no quoting keeps from the interpreter fails the start with
 * EINVAL (kiv_process_getStartError), nothing run: one holding a double
 * quote, % (variables expand even inside quotes), ! (they do where delayed
 * expansion is on) or a control character other than the tab (CR and LF
 * end the command). On Linux there are no batch files: a script gets the
 * vector as it is.
 *
 * KIV_PROCESS_OWN_GROUP: the child heads a group of its own, and stop or
 * release in KIV_PROCESS_STOP_TERMINATE mode ends the whole group: the child
 * and every process it started that is still in the group, also once the
 * child itself has ended (a background process holding the pipes). On Linux
 * the group is a process group whose id is the child's pid; a descendant
 * that leaves it (setsid, setpgid: daemons, shells with job control) escapes.
 * The child joins it before the program runs, and a start returns 1 exactly
 * when the program ran in it, also for a host that reaps children itself.
 * The group is ended only while the library knows that its id is still the
 * group's: on Linux 6.9 and later through the child's pidfd, which names
 * that group and never one that got the same id since, whether or not the
 * child has been reaped; on older kernels (or where a sandbox refuses that)
 * by the id, while the child is unreaped: the record keeps the ended child
 * as a zombie until it lets go of the group (a terminating stop, release, or
 * the record's next start), so that no other group can get the id. A host
 * that reaps the child itself (waitpid(-1), SIGCHLD ignored) takes that
 * zombie, and on such kernels what is left of the group after the child's
 * end is then no longer ended: its id may be another group's. While it
 * holds the group the record holds the child's pidfd.
 * A terminating stop (and so a run past its limit) returns once the
 * group's processes, the child included, have ended, not merely been sent
 * the kill: a host that looks for them right after finds none running (a
 * zombie, an ended process that its parent has not reaped yet, does not
 * run). It waits for that at most one second; past it a member is still
 * ending that the system holds (an uninterruptible wait on a hung disk),
 * and on Linux without a readable /proc of the host's own pid namespace a
 * zombie left in the group by a parent that does not reap (a host that
 * takes its orphans with PR_SET_CHILD_SUBREAPER, or is the first process of
 * its pid namespace, and reaps later) cannot be told from a member that
 * runs, so the stop takes the whole second there. A process whose first
 * thread has ended runs while any other of its threads does. A host that must know
 * waits for such a member itself (its pid; on Windows the job). On Linux
 * the wait looks for the group by its id and in /proc, and a kill that
 * reached no process (the group had emptied already) is not waited for;
 * on Windows it asks the job how many processes it still holds.
 * The group is not the terminal's foreground group, so Ctrl-C (and the other
 * keyboard signals) at the host's terminal no longer reaches the child: the
 * host ends it. For the same reason a child that reads the host's terminal
 * (started without KIV_PROCESS_PIPE_TO) is stopped by the terminal as a
 * background job is, and so is one that writes to it when the terminal is
 * set to stop background output. On Windows the group is a job object that the child is
 * assigned to before it runs (created suspended, assigned, resumed); its
 * descendants are in the job and cannot break away (the job does not allow
 * it). The child is also the root of a new console process group, so Ctrl-C
 * at the console does not reach it either (Ctrl-Break does). Without a
 * terminating stop the group outlives the record: stop in WAIT mode waits
 * for the child only, and a detached child's group runs on. A job object
 * is the group itself, never another one that came later, whatever the
 * host does. */
#define KIV_PROCESS_BINARY 8
#define KIV_PROCESS_EXACT_ARGUMENTS 16
#define KIV_PROCESS_OWN_GROUP 32
/* KIV_PROCESS_PIPE_ERROR: the child's standard error gets a pipe of its own,
 * the Error direction, read with kiv_process_receiveError and the Error
 * getters (see the section beyond the first fifteen). With
 * KIV_PROCESS_ERROR_TO_FROM it is a contradiction, with or without
 * KIV_PROCESS_PIPE_FROM: such a start fails (kiv_process_start), creating
 * nothing. */
#define KIV_PROCESS_PIPE_ERROR 64
/* What the child gets of the host's handles. By default it gets its three
 * standard streams and nothing else of the host's: on Windows exactly the
 * standard handles it is created with (its pipes, or the host's own
 * standard handles where it has no pipe, each if the host made it
 * inheritable) pass, whatever else the host made inheritable (a pipe to a
 * helper, a log file, a socket); on Linux every descriptor above 2 is closed
 * in the child before the program runs, whatever its close-on-exec bit.
 * KIV_PROCESS_INHERIT_HANDLES: the child also gets what the platform passes
 * on by itself: on Windows every handle the host made inheritable, on Linux
 * every descriptor of the host without close-on-exec, at its own number.
 * The library's own handles and descriptors never reach a child either way.
 *
 * KIV_PROCESS_END_WITH_HOST: the child is ended (killed, as a terminating
 * stop does) when the host ends, however it ends, a crash included.
 * On Windows the child is in a job that kills every process in it when the
 * host's last handle to the job closes: with KIV_PROCESS_OWN_GROUP the
 * group's job (the whole group ends with the host), else a job of its own
 * (the child and every process it starts). The record holds that handle: a
 * stop or release that ends or waits for the child closes it, and whatever
 * is still in the job then ends too; a stop or release that leaves the child
 * running (neither mode above) leaves the handle open in the host, so that
 * the child still ends with the host: one handle per such child until the
 * host ends. On Linux the child asks the kernel for SIGKILL at its parent's
 * death before the program runs, and ends at once if the host died before
 * it asked. That parent is the thread that started it: on Linux the child
 * also ends when that thread ends, even though the host runs on, so start
 * such children from a thread that lives as long as they should. The
 * child's own children, its group with KIV_PROCESS_OWN_GROUP included, do
 * not end with the host on Linux unless they ask for it themselves; a child
 * that runs a set-user-id program loses the request; and where a sandbox
 * leaves the library only the system's posix_spawn, such a start fails
 * (ENOTSUP). */
#define KIV_PROCESS_INHERIT_HANDLES 128
#define KIV_PROCESS_END_WITH_HOST 512
/* KIV_PROCESS_UTF8: the record's strings are UTF-8 (program, arguments,
 * directory, the environment and its changes, the paths of
 * kiv_process_setStream), and on Windows they reach
 * the child as those characters, also outside the ANSI code page (a user's
 * folder with an accented name, Japanese file names): the start uses the
 * kernel's wide call, which also looks the program up by its wide name, and
 * reads the host's environment wide where it applies changes to it (a
 * host variable holding half of a UTF-16 pair without the other half, which
 * no UTF-8 can carry, then reaches the child with U+FFFD in its place; with
 * no changes the child gets the host's block as it is). Without
 * the flag Windows takes the strings in the ANSI code page, as the fifteen
 * operations always did. A string that is no valid UTF-8 fails the start
 * with EINVAL (kiv_process_getStartError), nothing run and nothing left
 * behind; the batch file rule of KIV_PROCESS_EXACT_ARGUMENTS applies as
 * without the flag, and the command line's limit (E2BIG, 32766) counts
 * UTF-16 units, as the kernel does, so that an emoji counts two. On Linux
 * the flag changes nothing: names are bytes, which pass as they are. */
#define KIV_PROCESS_UTF8 256

/* Stop modes; any other value closes the directions and leaves the child
 * running. */
#define KIV_PROCESS_STOP_WAIT 0      /* close the directions, wait for the end */
#define KIV_PROCESS_STOP_TERMINATE 1 /* end the child (exit code 256), close */

/* One child process. Read the fields only through the operations below. */
typedef struct kiv_process {
    char *program;     /* copy of argv[0] */
    char **argv;       /* copy of the vector, argc + 1 entries, last is null */
    int argc;          /* strings before the terminating null, at least 1 */
    void *process;     /* process handle of the child, while it is known */
    void *fromHandle;  /* host's read end of the child's standard output */
    void *toHandle;    /* host's write end of the child's standard input */
    int fromFd;        /* descriptor over fromHandle; 0 means none */
    int toFd;          /* descriptor over toHandle; 0 means none */
    FILE *fromFile;    /* read stream over fromFd, made on first request */
    FILE *toFile;      /* write stream over toFd, made on first request */
    int alive;         /* 1 from a successful start until the end is seen */
    int ownsConsole;   /* nonzero when the last start created a console */
    /* Fields of the operations beyond the first fifteen (see their section
     * below); hosts of those fifteen see the fields above where they were. */
    char *directory;   /* the children's directory, or null: the host's */
    char *environment; /* the children's environment block, or null: the host's */
    int exitCode;      /* the last child's exit code, when exitKnown is 1 */
    int exitKnown;     /* 0 until the library sees the last child's end; then
                          1, or 2 when its code could not be read */
    int flags;         /* the flags of the last start */
    void *group;       /* the child's group (KIV_PROCESS_OWN_GROUP), while held */
    /* The library's own: the calls in progress on each direction and on the
     * process handle, and whether a close or stop has begun. */
    int fromUse;
    int toUse;
    int processUse;
    /* The Error direction (KIV_PROCESS_PIPE_ERROR), as the From fields above:
     * the host's read end of the child's standard error, its descriptor (0
     * means none), its stream, and the calls in progress on it. */
    void *errorHandle;
    int errorFd;
    FILE *errorFile;
    int errorUse;
    char *environmentChanges; /* changes to the children's environment (a
                                 block like environment's), or null: none */
    int startError;    /* why the last start failed (an errno value), or 0 */
    int endSignal;     /* the signal that ended the last child, or 0, when
                          exitKnown is 1 */
    /* The library's own: the copy of the host process (a fork makes a new
     * one) whose calls the use counts above count. */
    unsigned int useCopy;
    /* Where the standard input, output and error (in that order) of every
     * later child go (kiv_process_setStream): a KIV_PROCESS_STREAM_ kind
     * each, and the path of its file (a copy), or null. */
    int streamKind[3];
    char *streamPath[3];
} kiv_process;

/* Makes a record from a null-terminated vector: entry 0 is the program, the
 * rest are its arguments (entries after the first null are ignored). All
 * strings are copied. Returns the record, or null for a null vector, a null
 * entry 0 or exhausted memory. */
KIV_PROCESS_API kiv_process *KIV_PROCESS_CALL
kiv_process_createv(const char *const *argv);

/* As kiv_process_createv for the vector: program, each following string up
 * to a null pointer, null. Returns null for a null program. */
KIV_PROCESS_API kiv_process *KIV_PROCESS_CALL
kiv_process_create(const char *program, ...) KIV_PROCESS_NULL_TERMINATED;

/* Starts the child with pipes on the streams that flags name
 * (KIV_PROCESS_PIPE_TO, KIV_PROCESS_PIPE_FROM, and KIV_PROCESS_ERROR_TO_FROM
 * or KIV_PROCESS_PIPE_ERROR for standard error; bits without a meaning are
 * ignored). The child inherits the host's standard error unless it goes
 * into From or has a pipe of its own, and the host's
 * environment and directory unless the record was given its own (see
 * kiv_process_setDirectory and kiv_process_setEnvironment). A start forgets
 * the exit code of the record's earlier child.
 * Directions that an earlier run of the record left open (its end seen by
 * kiv_process_isAlive) are closed first: a start never hands out an earlier
 * run's direction. Returns 1 when the child runs and every requested
 * direction exists; 0 for a null record, a record that is already alive,
 * contradictory flags (KIV_PROCESS_PIPE_ERROR with
 * KIV_PROCESS_ERROR_TO_FROM), a
 * program that cannot be run, a directory of the record's own that cannot be
 * entered, or exhausted resources. A start that fails
 * leaves nothing behind: when it fails after the child was created, it
 * terminates the child and waits for its end; no handle, descriptor or pipe
 * end made by the call stays open, the host's standard handles are as they
 * were, and the record is not alive. (On Windows a console that the start
 * created for a host without one stays, and the record's next start finds
 * it.) Why it failed is kept for kiv_process_getStartError; what errno (or
 * the Windows last error) holds after a failed start is not part of the
 * contract, since the cleanup after the failing step may change it.
 * On Linux a program named without a slash is looked up in the host's PATH
 * as posix_spawnp does: a file that the system cannot run (a script without
 * a #! line) fails the start. The child starts with an empty signal mask,
 * every signal the host handles and SIGPIPE and SIGCHLD at their default
 * actions, and every other signal the host ignores still ignored. The child
 * is made by the library's own clone, which hands the library a pidfd for
 * it (Linux 5.2 on); where a sandbox refuses that, by a clone without one
 * and pidfd_open at once, and where the sandbox refuses the library's clone,
 * by posix_spawn, with the same descriptors, directory, group, signals and
 * lookup. Without any pidfd (an older kernel, or a sandbox that refuses
 * them) the library names the child by its pid only, and loses what the
 * pidfd promises: a host that reaps children itself (waitpid(-1), SIGCHLD
 * ignored) can then make a terminating stop signal another process that got
 * the pid since, and an own group's leftovers are no longer ended once the
 * host has reaped the child (see KIV_PROCESS_OWN_GROUP); the end is looked
 * for every few milliseconds rather than awaited. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_start(kiv_process *p, int flags);

/* The descriptor of a direction; 0 when the record is null, not alive, or
 * the direction was not made or is closed (a direction that still exists
 * once the record is not alive is reachable through send and receive only).
 * The record keeps ownership. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_getFromFd(kiv_process *p);
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_getToFd(kiv_process *p);

/* The buffered stream of a direction, opened on the first request ("r" for
 * From, "w" for To) and the same on every later one; null when the record is
 * null, not alive, the direction has no descriptor, or no stream can be
 * made. The record owns the stream: close it with the close operations, not
 * with fclose. */
KIV_PROCESS_API FILE *KIV_PROCESS_CALL kiv_process_getFromFile(kiv_process *p);
KIV_PROCESS_API FILE *KIV_PROCESS_CALL kiv_process_getToFile(kiv_process *p);

/* Writes count bytes to the child's standard input in text mode, blocking
 * while the pipe is full. Works while the To direction exists, whatever
 * alive holds. Returns the number of the caller's bytes that went into the
 * pipe (an LF counts once its CR LF is wholly in): count when everything
 * went in, fewer when the child's end closed or the direction was closed
 * from another thread part-way; 0 for a count of 0; -1 when none went in:
 * the child's end is closed, or there is no To direction (null record,
 * direction not made or closed), or data is null with a count above 0, or
 * count is negative. In those last cases no descriptor is touched. Bytes
 * written by the stream of the same direction and still buffered there go
 * out later than these. On Windows the count of a send cut short is the
 * runtime's own answer (Wine's runtime gives -1 even when some bytes went
 * in); the rest holds on every platform. */
KIV_PROCESS_API int KIV_PROCESS_CALL
kiv_process_send(kiv_process *p, const void *data, int count);

/* Reads at most count bytes of the child's standard output in text mode,
 * blocking until the pipe holds data or the child's end is closed. Works
 * while the From direction exists, whatever alive holds: what a child wrote
 * before it ended is read after kiv_process_isAlive has answered 0. Returns
 * the bytes delivered, 0 at the end of the data, when the direction is
 * closed from another thread during the wait (Linux), and for a count of 0;
 * -1 on an error or when there is no From direction (null record, direction
 * not made or closed), or buffer is null with a count above 0, or count is
 * negative; in those cases no descriptor is touched. */
KIV_PROCESS_API int KIV_PROCESS_CALL
kiv_process_receive(kiv_process *p, void *buffer, int count);

/* Closes a direction: the stream if one was made (writing out what it still
 * buffers), else the descriptor. Whatever alive holds. Closing To lets a
 * child that reads to the end see the end of its input. Closing twice, or a
 * direction never made, does nothing; from the close on, the direction's
 * getters answer 0 or null and send or receive -1.
 * Calls inside the direction in other threads (see Threads above): the
 * descriptor, and the stream with it, is closed when the last of them has
 * left, by that thread. A send or receive waiting on the pipe: on Linux the
 * close wakes it (it returns as described above), so the descriptor is
 * closed within moments, whatever signals the waiting thread takes and
 * however slow another record's start is to run its program; on Windows the runtime's wait cannot be woken, so
 * the close returns at once and the descriptor is closed when that transfer
 * ends (data, room, or the child's end of the pipe closing).
 * A thread inside a read of the From stream (fgets, fread, getc): on Linux
 * the close wakes it too (its read ends as at end-of-file: fgets gives null,
 * feof is set) and waits only until it has left that call; on Windows the
 * close waits for it. The stream is freed by the close, so no thread may
 * call it once a close can have begun: a worker that a watchdog may stop at
 * any moment uses receive. A thread inside the To stream (fwrite, fflush)
 * is woken only on Linux and only together with a send waiting on the pipe
 * (then what the stream still buffers is dropped); otherwise the close waits
 * for it, as the close of a To stream that still buffers data waits while
 * the pipe is full. */
KIV_PROCESS_API void KIV_PROCESS_CALL kiv_process_closeFrom(kiv_process *p);
KIV_PROCESS_API void KIV_PROCESS_CALL kiv_process_closeTo(kiv_process *p);

/* 1 while the child runs, 0 otherwise (null, never started, stopped, or the
 * child ended). Once it has answered 0 the record is not alive: stop then
 * does nothing, the directions stay open for send and receive until the
 * host closes them or releases the record. On Windows a child that ends
 * with exit code 259 (the platform's "still active") is told from a running
 * one by its process handle: it is reported as ended. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_isAlive(kiv_process *p);

/* The child's process handle as an integer, the same nonzero value while
 * the record is alive; 0 for a null record or one not alive. On Windows it
 * is the value the runtime's _cwait takes; on Linux it is an opaque value of
 * the library (neither a pid nor a descriptor). */
KIV_PROCESS_API intptr_t KIV_PROCESS_CALL kiv_process_getId(kiv_process *p);

/* Ends the record's hold on its child; does nothing for a null record or one
 * not alive. KIV_PROCESS_STOP_WAIT closes the directions, then waits for
 * the child to end, without time-out. KIV_PROCESS_STOP_TERMINATE ends a
 * child that still runs, then closes the directions; it does not wait for
 * the child (but with KIV_PROCESS_OWN_GROUP for its whole group's end, at
 * most one second: see there) or for a transfer (a transfer in another thread keeps its
 * direction until it leaves, see the close operations; on Linux a transfer
 * or a From stream read waiting there is woken, and a killed child that has
 * not ended within a few milliseconds is reaped later, as a detached one).
 * The waits left are the streams' on Windows, and the To stream's on every
 * platform: its close writes out what it buffers first, which waits for
 * room while a background process of the child holds the pipe unread; a
 * host that wants no wait at all flushes or does not use that stream. Any
 * other mode closes the directions and leaves the child running. Frees a
 * console that the last start created. Of two stops at once, or a stop and
 * an isAlive that sees the child's end, one does the work and the other
 * returns at once. */
KIV_PROCESS_API void KIV_PROCESS_CALL kiv_process_stop(kiv_process *p, int mode);

/* Stops the record with the given mode, then closes the directions whatever
 * alive holds (a stream first, writing out what it buffers), and frees the
 * record and all its strings: nothing the record held outlives it. Null does
 * nothing. The pointer is invalid afterwards. */
KIV_PROCESS_API void KIV_PROCESS_CALL kiv_process_release(kiv_process *p, int mode);

/* ---- Beyond the first fifteen: the child's end, its directory and its
 * environment. ---- */

/* Waits until the child has ended or milliseconds have passed; a negative
 * time waits without limit, 0 only looks. Returns 1 when the child has
 * ended: the record is then not alive, exactly as after kiv_process_isAlive
 * answered 0 (its directions stay open, so what the child wrote last can
 * still be received), and kiv_process_getExitCode has its code. Returns 1 at
 * once whenever the library has already seen the end of the record's last
 * child (through isAlive, an earlier wait, or stop in the WAIT or TERMINATE
 * mode). Returns 0 when the child still runs when the time is up, never
 * before it is; -1 for a null record or one that holds no child whose end
 * could come (never started, its start failed, or stop or release left its
 * child running). It closes nothing, so another thread may send or receive
 * meanwhile, and a watchdog may stop the record (see Threads above: the
 * wait keeps the process handle until it returns, and a stop in the WAIT
 * mode lets it return first). */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_wait(kiv_process *p, int milliseconds);

/* Stores the exit code of the record's last child in *code and returns 1,
 * once that child has ended and the library has seen its end (through
 * kiv_process_isAlive, kiv_process_wait, or stop in the WAIT or TERMINATE
 * mode). Returns 0 and stores nothing while the child runs or its end has
 * not been seen, for a record never started or whose start failed, after
 * stop or release left the child running, and for a null record or a null
 * code. A start clears it. The codes:
 *   - what the child passed to exit (or returned from main), on every
 *     platform;
 *   - 256 for a child that stop in the TERMINATE mode ended; a child that
 *     had already ended before that stop keeps its own code;
 *   - on Linux, 128 + N for a child ended by any other signal N, as shells
 *     report it (kiv_process_getEndSignal tells it from an exit with that
 *     code);
 *   - on Windows, what the platform reports for the process, 259 (the
 *     platform's "still active") included: isAlive, wait and stop see that
 *     end by the process handle, and a terminating stop keeps the code.
 * An end whose code cannot be read gives 0 here, though wait answers 1: on
 * Linux, a host that ignores SIGCHLD has the system reap its children
 * before the library can read their codes. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_getExitCode(kiv_process *p, int *code);

/* How the record's last child ended, beside its exit code: stores in
 * *signal the number of the signal that ended it, or 0 when it exited
 * (returned from main or called exit), and returns 1, exactly when
 * kiv_process_getExitCode has a code; otherwise 0, storing nothing. The exit
 * code keeps its meaning: on Linux a child ended by signal N has the code
 * 128 + N and the signal N, one that exits with 128 + N has that code and
 * the signal 0 (sh -c 'kill -TERM $$' gives 143 and 15; sh -c 'exit 143'
 * gives 143 and 0). A child that a terminating stop ended gives SIGKILL (9)
 * with the code 256; one that had ended before that stop keeps its own
 * code and signal. On Windows no signal ends a process: the answer is
 * always 0, and the exit code says how the child ended (256 after a
 * terminating stop, 0xC000013A after Ctrl-Break, an NTSTATUS such as
 * 0xC0000005, an access violation, after a crash). */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_getEndSignal(kiv_process *p, int *signal);

/* The child's process id as the system knows it: what getpid() answers in
 * the child on Linux, GetProcessId on Windows. The same value while the
 * record holds the child (it is alive); 0 for a null record or one not
 * alive. kiv_process_getId keeps its own, other value. Once the record has
 * let go of the child the system may give the id to another process: a
 * host that signals the child by it does so only while the record is
 * alive, and a host that reaps children itself (waitpid(-1), SIGCHLD
 * ignored) not even then; kiv_process_interrupt and a terminating stop
 * reach the child safely. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_getPid(kiv_process *p);

/* The directory that every later start of the record runs its child in; a
 * copy is kept, and null goes back to the host's own (the default). The
 * program is still found as before: through the host's PATH, or relative to
 * the host's directory when it names a path. Returns 1, or 0 for a null
 * record or no memory (the earlier setting then stays). A start whose
 * directory does not exist or cannot be entered returns 0 and leaves
 * nothing behind, as any failed start. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_setDirectory(kiv_process *p, const char *directory);

/* The whole environment of every later child: a null-terminated vector of
 * "NAME=value" strings, copied (kept in the record's environment field as one
 * block: the strings one after another, each ended by a zero byte, then a
 * zero byte more). An empty vector gives the child an empty environment;
 * null goes back to the default, the host's environment as it is at each
 * start. The program is still looked up with the host's own PATH, on every
 * platform, whatever PATH the vector holds. On Windows the system adds a
 * few variables of its own to every process (SystemRoot, SystemDrive; Wine
 * its WINE... settings); on Linux the child gets exactly the vector.
 * Returns 1, or 0 for a null
 * record, no memory, or an entry without '=' (the earlier setting then
 * stays). */
KIV_PROCESS_API int KIV_PROCESS_CALL
kiv_process_setEnvironment(kiv_process *p, const char *const *variables);

/* Changes that every later start of the record makes to its child's
 * environment, for a child that gets the host's environment plus or minus a
 * few variables: a null-terminated vector in which "NAME=value" sets NAME
 * to value and "NAME" (no '=') removes NAME. They are applied, in order, to
 * the environment the child would get otherwise: the host's as it is at
 * that start (not at this call), or the record's own from
 * kiv_process_setEnvironment. A variable the changes name is set or removed
 * as its last change says; the variables they do not name stay as they
 * were, in their order, and those they set follow them. Names compare as
 * the platform compares them: exactly on Linux, ignoring ASCII case on
 * Windows. The strings are copied (kept in the record's environmentChanges
 * field, as one block like the environment field's). A later call replaces
 * the changes; null or an empty vector makes none, the default. The program
 * is still looked up with the host's own PATH, whatever the changes do to
 * PATH. Returns 1, or 0 for a null record, no memory, or an entry whose
 * name is empty ("" or "=value") (the earlier changes then stay). A start
 * that cannot make the changed environment (no memory) fails and leaves
 * nothing behind, as any failed start. */
KIV_PROCESS_API int KIV_PROCESS_CALL
kiv_process_changeEnvironment(kiv_process *p, const char *const *changes);

/* Where every later start of the record sends one of its child's standard
 * streams: stream 0 is its standard input, 1 its standard output, 2 its
 * standard error (their descriptor numbers), and kind one of:
 *   KIV_PROCESS_STREAM_HOST      the host's own stream, as without a setting
 *                                (the default; path is ignored)
 *   KIV_PROCESS_STREAM_NULL      the null device (/dev/null, NUL): input at
 *                                its end at once, output dropped (path is
 *                                ignored)
 *   KIV_PROCESS_STREAM_READ      standard input only: the file at path, read
 *                                from its start
 *   KIV_PROCESS_STREAM_TRUNCATE  standard output or error only: the file at
 *                                path, created, or emptied when it exists
 *   KIV_PROCESS_STREAM_APPEND    standard output or error only: the file at
 *                                path, created when missing, each write
 *                                going to its end (also when other
 *                                processes append to it meanwhile)
 * The path is copied, and taken as the host's path (relative to the host's
 * directory, not the record's). Each start opens the file afresh for its
 * child and closes the host's copy before it returns, so that the record
 * keeps no file open; the child alone holds it. A file is created with the
 * platform's default permissions (0666 less the host's umask on Linux). Other
 * processes may read, write, rename or delete the file while the child has
 * it (on Windows the file is opened sharing all three).
 * A start that asks for a pipe on a stream that goes to a file or to the
 * null device contradicts itself: KIV_PROCESS_PIPE_TO with stream 0 set,
 * KIV_PROCESS_PIPE_FROM with stream 1, KIV_PROCESS_PIPE_ERROR (or
 * KIV_PROCESS_ERROR_TO_FROM with KIV_PROCESS_PIPE_FROM) with stream 2: it
 * fails with EINVAL (kiv_process_getStartError), nothing started, nothing
 * opened. A file that cannot be opened fails the start with the reason the
 * system gave (ENOENT: no such file, or for a new file no such directory;
 * EACCES: not allowed, or on Windows a file that another process holds
 * without sharing; EISDIR on Linux: a directory; any other value the
 * system gives), and leaves nothing behind, as any failed start; a file
 * created or emptied before a later step failed stays so. On Linux a
 * named pipe is opened without waiting for its other end: one that has no
 * reader yet fails an output's start with ENXIO, and a child given one for
 * its input while it has no writer reads its end at once (a host opens its
 * writing end before the start). kiv_process_run honours
 * the setting (see there).
 * Returns 1; 0, with the earlier setting kept, for a null record, a stream
 * other than 0, 1 and 2, a kind that is not one of the five or not for that
 * stream, a null path with a kind that needs one, or no memory. */
#define KIV_PROCESS_STREAM_HOST 0
#define KIV_PROCESS_STREAM_NULL 1
#define KIV_PROCESS_STREAM_READ 2
#define KIV_PROCESS_STREAM_TRUNCATE 3
#define KIV_PROCESS_STREAM_APPEND 4
KIV_PROCESS_API int KIV_PROCESS_CALL
kiv_process_setStream(kiv_process *p, int stream, int kind, const char *path);

/* ---- The Error direction: the child's standard error on a pipe of its own
 * (start flag KIV_PROCESS_PIPE_ERROR). ---- */

/* Each means for Error exactly what its From counterpart means for From:
 * kiv_process_receiveError as kiv_process_receive (text mode unless
 * KIV_PROCESS_BINARY, the byte held back after a CR, the end of the data,
 * a close from another thread waking a waiting receive on Linux),
 * kiv_process_getErrorFd and kiv_process_getErrorFile as the From getters
 * (the stream is opened "r"), kiv_process_closeError as
 * kiv_process_closeFrom. Stop and release close Error as they close the
 * other directions, and a start closes an earlier run's Error before it
 * makes its own. Without KIV_PROCESS_PIPE_ERROR in the last start the
 * getters answer 0 and null and receiveError -1. A child writes its
 * standard output and its standard error independently: a host that reads
 * both while the child writes much to each reads them in two threads (or
 * polls both descriptors on Linux), else the child may block on the pipe
 * the host is not reading while the host waits on the other. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_receiveError(kiv_process *p, void *buffer, int count);
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_getErrorFd(kiv_process *p);
KIV_PROCESS_API FILE *KIV_PROCESS_CALL kiv_process_getErrorFile(kiv_process *p);
KIV_PROCESS_API void KIV_PROCESS_CALL kiv_process_closeError(kiv_process *p);

/* ---- Beyond the first fifteen: why a start failed, and a polite stop. ---- */

/* Why the record's last start failed, as an errno value of the platform's C
 * runtime (<errno.h>); 0 after a successful start, for a record never
 * started, and for a null record. Each start sets it, so it is the last
 * attempt's reason; the start's own result is 1 or 0 as ever. The reasons:
 *   ENOENT        no such program, or the record's directory does not exist
 *   EACCES        not allowed to run the program or to enter the directory
 *   ENOEXEC       the file is not a program (on Linux: a script without
 *                 #!, which is not run through a shell)
 *   E2BIG         the arguments (and environment) are too long together;
 *                 on Windows a command line over 32766 characters
 *                 (the platform's 32767 count its zero byte)
 *   ENAMETOOLONG  the program's name or path is too long
 *   EMFILE        the host has no descriptor left (ENFILE: the system)
 *   ENOMEM        no memory left, in the library or the system
 *   EAGAIN        no more processes may be made
 *   EINVAL        a start of a record that is alive (its running child is
 *                 left alone), contradictory flags, a program name (or an
 *                 argument of a batch file) that KIV_PROCESS_EXACT_ARGUMENTS
 *                 cannot write, or a failure
 *                 the platform gave no reason for
 * and on Linux any other errno value the system gave for the step that
 * failed. On Windows the platform's last error is mapped:
 *   ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE,
 *     ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME, ERROR_BAD_PATHNAME,
 *     ERROR_INVALID_NAME, ERROR_DIRECTORY                  -> ENOENT
 *   ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
 *     ERROR_LOCK_VIOLATION                                 -> EACCES
 *   ERROR_BAD_EXE_FORMAT, ERROR_BAD_FORMAT,
 *     ERROR_INVALID_EXE_SIGNATURE, ERROR_EXE_MARKED_INVALID,
 *     ERROR_EXE_MACHINE_TYPE_MISMATCH                      -> ENOEXEC
 *   ERROR_BAD_ENVIRONMENT                                  -> E2BIG
 *   ERROR_FILENAME_EXCED_RANGE                             -> ENAMETOOLONG
 *   ERROR_TOO_MANY_OPEN_FILES                              -> EMFILE
 *   ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY,
 *     ERROR_COMMITMENT_LIMIT                               -> ENOMEM
 *   ERROR_NO_PROC_SLOTS, ERROR_MAX_THRDS_REACHED           -> EAGAIN
 *   anything else (ERROR_INVALID_PARAMETER among them)     -> EINVAL */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_getStartError(kiv_process *p);

/* Asks the running child to end and returns at once: 1 when the request was
 * sent, 0 when there is nothing to ask (a null record, one not alive, a
 * child that has ended: the record is then not alive, as after isAlive
 * answered 0) or the child cannot be asked. The record stays alive: the host
 * waits with kiv_process_wait and, if the child does not end in time, stops
 * it with KIV_PROCESS_STOP_TERMINATE. What is sent:
 *   - Linux: SIGTERM, to the child, or with KIV_PROCESS_OWN_GROUP to every
 *     process of its group. A child that does not handle it ends with exit
 *     code 143 (128 + 15, see kiv_process_getExitCode); one that handles or
 *     ignores it decides for itself.
 *   - Windows: Ctrl-Break to the console process group that the child
 *     heads, which exists only with KIV_PROCESS_OWN_GROUP; without it the
 *     platform has no way to ask the child alone and the answer is 0. A
 *     console child that does not handle it ends with exit code
 *     0xC000013A (STATUS_CONTROL_C_EXIT, -1073741510 as an int); a child
 *     without a console, or one that handles or ignores Ctrl-Break, decides
 *     for itself. (A terminating stop, by contrast, sends SIGKILL on Linux
 *     and is TerminateProcess on Windows: nothing the child can handle.)
 * Threads: as isAlive, it may run while another thread stops the record;
 * it then either asks the child before the stop lets go of it, or answers
 * 0, and never reaches another process. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_interrupt(kiv_process *p);

/* ---- Running a child to its end, and waiting for output. ---- */

/* What a run read from one of the child's outputs: size bytes at data,
 * followed by a zero byte that size does not count. The library allocates
 * it; free it with kiv_process_freeCapture, never with free (on Windows the
 * host's runtime may be another than the library's). */
typedef struct kiv_process_capture {
    char *data;
    size_t size;
} kiv_process_capture;

/* Starts the record's child with flags, writes all of input to its standard
 * input and closes it, reads its outputs to their ends into the captures,
 * and waits for its end, all at once: no size or order of the child's reads
 * and writes can make the run wait on the child while the child waits on
 * the run.
 *   - The pipe bits of flags are ignored; the arguments decide. The child's
 *     standard input is a pipe that gets input (inputSize bytes; a null
 *     input is at its end at once). Its standard output goes into output
 *     when output is not null, else the host's. Its standard error goes
 *     into error when error is not null; with KIV_PROCESS_ERROR_TO_FROM and
 *     a null error into output, in the order the child writes; else the
 *     host's. A stream that the record sends to a file or to the null
 *     device (kiv_process_setStream) goes there instead of the host's: the
 *     standard input too, when input is null. KIV_PROCESS_ERROR_TO_FROM
 *     with a non-null error is a contradiction, and so is a non-null input,
 *     output or error (or error into output) for a stream that the record
 *     sends elsewhere: -1 (EINVAL), nothing started. The other flags apply as
 *     for a start: text mode both ways unless KIV_PROCESS_BINARY, the
 *     group, the arguments.
 *   - milliseconds (negative: no limit) covers all of it, counted from the
 *     call: the start, the input, the outputs to their ends, and the
 *     child's end. When it passes, the child is terminated (its whole group
 *     with KIV_PROCESS_OWN_GROUP), the directions are closed, and the run
 *     returns with what came so far, even when a background process of the
 *     child holds the pipes (without a group of its own that process is
 *     left running, holding nothing of the host's). A start cannot be
 *     broken off: when the limit passes while it is still under way (a
 *     program looked for along a long PATH, other threads' starts ahead of
 *     it), the run waits for it, then terminates the child it made at once,
 *     reads nothing and returns 0 (exit code 256), or -1 when the start
 *     failed.
 * Returns 1 when the child ended and its outputs ended within the limit
 * (kiv_process_getExitCode has its code), also when it ended without reading
 * all of its input (the rest is dropped; the host is never ended by
 * SIGPIPE). 0 when the limit passed: the exit code is then 256 when the
 * limit ended the child, its own when it had ended before and only its
 * outputs were late. -1, with both captures empty (null, 0): for a null
 * record, a record that is alive (EINVAL; its child is left untouched),
 * a null input with a size, the contradiction above, a child that could not
 * start, or memory that ran out (ENOMEM; the child is then terminated and
 * nothing is left behind). For a record, kiv_process_getStartError then
 * says why the child did not start: EINVAL for the refusals, the start's
 * own reason for a child that could not start (0 after memory ran out, as
 * the start itself worked). With 0 or 1 each non-null capture holds what was
 * read, data never null. The run sets both captures on every path and does
 * not free what they held before. When it returns the record is not alive
 * and has no direction open; its exit code stays until the next start. It
 * runs only while no other call on the record runs, as a start. On Linux it
 * runs in the calling thread alone; on Windows it runs one thread per pipe
 * inside the call (the platform's anonymous pipes cannot be waited on),
 * none of which outlives it. */
KIV_PROCESS_API int KIV_PROCESS_CALL
kiv_process_run(kiv_process *p, int flags, const void *input, size_t inputSize, int milliseconds,
                kiv_process_capture *output, kiv_process_capture *error);

/* Frees what a run put into the capture and leaves it empty (null, 0). A
 * null or empty capture does nothing, so freeing twice is harmless. */
KIV_PROCESS_API void KIV_PROCESS_CALL kiv_process_freeCapture(kiv_process_capture *capture);

/* Waits until From or Error has something for a receive: data, its end, or
 * a byte the library holds back (see "A byte held back" above); or until
 * milliseconds have passed (negative: no limit), never sooner. Returns the
 * bits KIV_PROCESS_PIPE_FROM and KIV_PROCESS_PIPE_ERROR of the directions
 * that have, 0 when the time is up, -1 for a null record or one with
 * neither direction open. It reads nothing, and works whatever alive holds,
 * as receive does: after the child's end, its data and its end are still
 * reported. A close of a watched direction from another thread ends the
 * wait (that direction then reports as having something: a receive answers
 * at once). What the record's streams have buffered is the C runtime's and
 * is not seen: a host that reads with a stream asks the stream first. On
 * Windows it looks at the pipes every few milliseconds (the platform cannot
 * wait on an anonymous pipe); there the byte that the runtime's text-mode
 * read keeps after a CR is delivered by the next receive only together with
 * more data or the end, so waitOutput reports the direction when those
 * come, as that receive would answer then; an end of the data at a 0x1A,
 * with the pipe still open, is reported at once. */
KIV_PROCESS_API int KIV_PROCESS_CALL kiv_process_waitOutput(kiv_process *p, int milliseconds);

/* ---- Many children from one thread. ---- */

/* A bit of kiv_process_waitAny's answer, never a start flag: the record's
 * child has ended and this wait saw it. */
#define KIV_PROCESS_ENDED 65536

/* Waits until any of count records has something, or until milliseconds
 * have passed (negative: no limit; 0 only looks), never sooner, and says
 * which: events[i] gets the bits of records[i]:
 *   - KIV_PROCESS_PIPE_FROM, KIV_PROCESS_PIPE_ERROR: the direction has
 *     something for a receive, exactly as kiv_process_waitOutput reports it
 *     (data, its end, a byte held back; a close from another thread);
 *   - KIV_PROCESS_ENDED: the child has ended, and this wait has seen its end
 *     as kiv_process_wait does: the record is not alive (its directions stay
 *     open, so what the child wrote last can still be received) and
 *     kiv_process_getExitCode and kiv_process_getEndSignal have its code.
 *     It is reported once: a later wait watches only the record's open
 *     directions. It is also reported when a stop in another thread lets go
 *     of the child meanwhile (getExitCode says whether the end was seen).
 * What is watched of each record: From and Error while they are open,
 * whatever alive holds, and the child while the record is alive. A null
 * entry, or a record with nothing of those (closed, never started, its end
 * seen and its directions closed), gets 0 and is otherwise left alone. It
 * reads nothing. Returns how many records have a bit set; 0 when the time is
 * up; -1, with every entry of events 0, for a negative count, a null
 * records or events with a count above 0, when no entry has anything to
 * watch (nothing could ever come: a wait without limit would never end),
 * and when no memory is left for the wait (more than eight records need
 * some). A record may be watched by several waits at once, and while it is
 * watched, other threads may use it as the Threads section allows for a
 * wait: a close of a watched direction, or a stop in any mode, ends the
 * wait (the direction, or KIV_PROCESS_ENDED, then reports); release only
 * once the wait has returned.
 * Linux: one poll over the pipes, the children's pidfds and the wake-ups
 * that a close signals, in the calling thread; an event ends the wait at
 * once. Each watched direction has had, from its first wait on, one more
 * descriptor (its wake-up), as a blocked receive does. Where there is no
 * pidfd (see kiv_process_start) a child's end is looked for every 5 ms, and
 * while some record is watched for its child only, a stop that leaves that
 * child running is seen within 20 ms. Windows: the pipes cannot be waited
 * on, so they are looked at (PeekNamedPipe) every 1 to 8 ms, the interval
 * doubling from 1 ms at each call; between the looks the kernel waits on
 * the first 64 children's process handles (the most it waits on at once), so
 * that their ends are reported at once; the ends of children beyond 64, and
 * closes and stops from other threads, are seen at the next look. A wait
 * for output alone costs a few looks per 8 ms while it waits. */
KIV_PROCESS_API int KIV_PROCESS_CALL
kiv_process_waitAny(kiv_process **records, int count, int milliseconds, int *events);

/* What a host's own event loop can wait on for the child's end, while the
 * record holds the child (it is alive): on Linux the child's pidfd, a
 * descriptor that poll, epoll or select report readable once the child has
 * ended (-1 where the library has no pidfd that can be polled: kernels
 * before 5.4, or a sandbox that refuses pidfds; the host then looks with
 * kiv_process_wait(p, 0) now and then); on Windows the child's process
 * handle, which WaitForMultipleObjects and its kin report signalled (0 for
 * none). Also -1 (Linux) or 0 (Windows) for a null record or one not alive.
 * The record owns it: never read, close or duplicate it for good. It stays
 * valid until the record lets go of the child: a call that sees the end
 * (isAlive, wait, waitAny, a stop) may close it, so a host takes it out of
 * its loop before it makes that call, and asks for it again after each
 * start. */
KIV_PROCESS_API intptr_t KIV_PROCESS_CALL kiv_process_getEndHandle(kiv_process *p);

#ifdef __cplusplus
}
#endif

#endif /* KIV_PROCESS_H */
