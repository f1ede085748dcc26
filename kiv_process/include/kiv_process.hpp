/*
 * kiv_process for C++17: one owning, move-only object per child, over the
 * C operations of kiv_process.h and nothing else, so that it works with any
 * build of the library, the Windows DLL included. Header only.
 *
 * What it adds to the C operations:
 *   - ownership: the object releases its record when it goes away, on every
 *     path, exceptions included, with the stop mode chosen when it was made
 *     (kiv::stop_mode::wait unless the host says otherwise); it cannot be
 *     copied, so no record has two owners;
 *   - arguments, directory and environment as strings (an initializer list
 *     or any range of strings, string views or C strings), flags and modes
 *     as enumerations, data as std::string_view and std::string, sizes as
 *     std::size_t: a send longer than an int goes in int-sized pieces, and a
 *     longer receive asks for what an int holds; the exit code as
 *     std::optional<int>;
 *   - time as std::chrono: every timed member takes any duration (1500us,
 *     1.5s, minutes), rounded up to whole milliseconds, so that a positive
 *     limit never becomes a look that does not wait; and a deadline form;
 *   - wait's answer, which keeps apart a child that ended (with its code, or
 *     without one that could be read), a limit that ran out, and no child;
 *   - read_all(), the receive loop every host writes; a stop that closes
 *     every direction whatever is_alive said, so that a watchdog's stop
 *     always brings a reading worker back;
 *   - a direction type (kiv::direction): receive, read_all, close, fd and
 *     file take one, and the members named for a direction (receive_error,
 *     close_to, from_fd, ...) are short forms of those.
 *
 * What it keeps: every result of the C operations, with the same meaning
 * (stop, above, does more: it closes every direction in every state).
 * start answers false where the C start answers 0, and start_error() says
 * why; a host that wants an exception throws its own
 * (std::system_error(p.start_error())). send answers how many of the caller's
 * bytes went in (0 when none did, where the C send answers -1), so that a
 * host compares it with the size it sent and no partial send goes unseen.
 * receive keeps -1 apart from 0: an error is not the end of the data.
 * A string holding a NUL byte (argument, directory, variable) is refused,
 * as the C string would end there and mean something else.
 * The object throws nothing of its own; copying strings for the C
 * operations may throw std::bad_alloc, as any standard container does, and
 * read_all may while its string grows.
 *
 * What it hides: the record's fields. native_handle() gives the record to C
 * code that wants it; the object still owns it.
 *
 * An empty object (made by the default constructor, moved from, or whose
 * record could not be made) holds no record; every operation then does what
 * the C operation does for a null record: start and the setters answer
 * false, send 0, receive -1, wait no child, exit_code nothing, the getters 0
 * or null, the rest nothing.
 *
 * Threads: as for the record (the C header's Threads). Transfers (read_all
 * included), the getters, is_alive, id, wait and exit_code may run in
 * several threads at once, and while they run a watchdog thread may call
 * stop (in any mode) or close (any direction); start, the setters, release,
 * assignment and destruction only while no other thread uses the object. No
 * member is const apart from the ones that read the object itself: a const
 * member would promise that concurrent calls are safe, and for the record
 * they are not. Moving an object while another thread uses it is a race
 * like any other.
 */
#ifndef KIV_PROCESS_HPP
#define KIV_PROCESS_HPP

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <system_error>
#include <utility>
#include <vector>

#include "kiv_process.h"

namespace kiv {

/* Which of the child's standard streams get a pipe; combine with |. */
enum class start_flags : int {
    none = 0,
    pipe_to = KIV_PROCESS_PIPE_TO,     /* the child's standard input */
    pipe_from = KIV_PROCESS_PIPE_FROM, /* the child's standard output */
    /* with pipe_from, the child's standard error goes into From too */
    error_to_from = KIV_PROCESS_ERROR_TO_FROM,
    /* both directions pass bytes unchanged: no text mode */
    binary = KIV_PROCESS_BINARY,
    /* the child gets exactly the argument strings, spaces and all */
    exact_arguments = KIV_PROCESS_EXACT_ARGUMENTS,
    /* the child heads a group of its own, which stop_mode::terminate ends whole */
    own_group = KIV_PROCESS_OWN_GROUP,
    /* the child's standard error on a pipe of its own, the Error direction
     * (a start with error_to_from too fails) */
    pipe_error = KIV_PROCESS_PIPE_ERROR,
    /* the child also gets every handle (descriptor) the platform passes on
     * by itself, not only its three standard streams */
    inherit_handles = KIV_PROCESS_INHERIT_HANDLES,
    /* the child is killed when the host ends, a crash included (see the C header) */
    end_with_host = KIV_PROCESS_END_WITH_HOST,
    /* the strings are UTF-8 and reach a Windows child as those characters
     * (the wide calls); no change on Linux */
    utf8 = KIV_PROCESS_UTF8,
};

constexpr start_flags operator|(start_flags a, start_flags b) noexcept {
    return static_cast<start_flags>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr start_flags operator&(start_flags a, start_flags b) noexcept {
    return static_cast<start_flags>(static_cast<int>(a) & static_cast<int>(b));
}
constexpr start_flags operator^(start_flags a, start_flags b) noexcept {
    return static_cast<start_flags>(static_cast<int>(a) ^ static_cast<int>(b));
}
/* Every other bit set, those without a meaning included: the C start
 * ignores them, so flags & ~start_flags::binary is flags without binary. */
constexpr start_flags operator~(start_flags a) noexcept { return static_cast<start_flags>(~static_cast<int>(a)); }
constexpr start_flags &operator|=(start_flags &a, start_flags b) noexcept { return a = a | b; }
constexpr start_flags &operator&=(start_flags &a, start_flags b) noexcept { return a = a & b; }
constexpr start_flags &operator^=(start_flags &a, start_flags b) noexcept { return a = a ^ b; }

/* True when flags holds every flag of wanted: has(flags, start_flags::binary).
 * (has(flags, start_flags::none) is true: nothing is wanted.) */
constexpr bool has(start_flags flags, start_flags wanted) noexcept { return (flags & wanted) == wanted; }

/* A direction of the object, named for the way the bytes go: to the
 * child's standard input, from its standard output, or from its standard
 * error on a pipe of its own. Each value is the start flag that makes the
 * direction, which is also how wait_output names it. */
enum class direction : int {
    to = KIV_PROCESS_PIPE_TO,
    from = KIV_PROCESS_PIPE_FROM,
    error = KIV_PROCESS_PIPE_ERROR,
};

/* Every direction, in the order stop closes them. */
inline constexpr direction directions[] = {direction::to, direction::from, direction::error};

/* One of the child's standard streams, by its descriptor number. */
enum class standard_stream : int { input = 0, output = 1, error = 2 };

/* Where a standard stream of the child goes instead of the host's own
 * (kiv_process_setStream): the null device, or a file read (input only),
 * emptied or appended to (output and error only). */
enum class stream_kind : int {
    host = KIV_PROCESS_STREAM_HOST,
    null = KIV_PROCESS_STREAM_NULL,
    read = KIV_PROCESS_STREAM_READ,
    truncate = KIV_PROCESS_STREAM_TRUNCATE,
    append = KIV_PROCESS_STREAM_APPEND,
};

/* A stream's destination: the kind, and the file's path for read, truncate
 * and append. */
struct redirect {
    stream_kind kind = stream_kind::host;
    std::string path;
};

/* What stop and the destructor do with a child that still runs. */
enum class stop_mode : int {
    wait = KIV_PROCESS_STOP_WAIT,           /* close every direction, wait for the end */
    terminate = KIV_PROCESS_STOP_TERMINATE, /* end the child, close, do not wait */
    leave_running = 2,                      /* close every direction only */
};

/* What wait answers: whether the child has ended, and its exit code when
 * that could be read. True once the child has ended, so that
 *     while (!p.wait(100ms)) report_progress();
 * ends when the child does, code or no code: on Linux a host that ignores
 * SIGCHLD has the system reap its children before their codes can be read,
 * and wait then answers "ended" with no code. A loop that may meet an object
 * with no child at all (never started, left running, empty) asks for the
 * time instead: while (p.wait(100ms).time_up()). */
class wait_result {
public:
    enum class state {
        time_up,  /* the child still ran when the limit ran out */
        no_child, /* no child whose end could come: empty object, never
                     started, failed start, or left running by stop */
        ended,    /* the child has ended; code() has its code if it could be read */
    };

    constexpr wait_result(state s, std::optional<int> code = std::nullopt) noexcept
        : state_(s), code_(s == state::ended ? code : std::nullopt) {}

    explicit constexpr operator bool() const noexcept { return state_ == state::ended; }
    constexpr bool ended() const noexcept { return state_ == state::ended; }
    constexpr bool time_up() const noexcept { return state_ == state::time_up; }
    constexpr bool no_child() const noexcept { return state_ == state::no_child; }
    constexpr state status() const noexcept { return state_; }
    /* The exit code (as process::exit_code gives it) when the child ended
     * and its code could be read; empty otherwise. */
    constexpr std::optional<int> code() const noexcept { return code_; }

private:
    state state_;
    std::optional<int> code_;
};

namespace detail {

/* A time limit in the C operations' whole milliseconds: rounded up, so that
 * 1500us waits 2 ms and no positive limit becomes 0 (a look that does not
 * wait); 0, a negative limit or NaN: 0, do not wait; beyond what an int
 * counts: -1, no limit. Compared in floating point first, so that no
 * duration overflows on the way (hours::max() is no limit). */
template <class Rep, class Period>
int milliseconds_for(std::chrono::duration<Rep, Period> limit) noexcept {
    const double ms = std::chrono::duration<double, std::milli>(limit).count();
    if (!(ms > 0)) return 0;
    if (ms > static_cast<double>(INT_MAX)) return -1;
    if constexpr (std::chrono::treat_as_floating_point<Rep>::value) {
        return static_cast<int>(std::ceil(ms));
    } else {
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
    }
}

/* A range whose elements are strings of some kind (std::string,
 * std::string_view, const char *), and not a string itself: a range of
 * chars is not one. */
template <class Range>
using element_of = decltype(*std::begin(std::declval<const Range &>()));
template <class Range, class = void>
struct is_string_range : std::false_type {};
template <class Range>
struct is_string_range<Range, std::void_t<element_of<Range>, decltype(std::end(std::declval<const Range &>()))>>
    : std::is_convertible<element_of<Range>, std::string_view> {};

/* Copies of the strings, each ending in the zero byte the C operations look
 * for; false for a string that holds a NUL byte (the C string would end
 * there and mean something else) and for a null C string. */
template <class Range>
bool copy_strings(const Range &strings, std::vector<std::string> &copies) {
    for (auto &&string : strings) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(string)>>) {
            if (string == nullptr) return false;
        }
        const std::string_view view(string);
        if (view.find('\0') != std::string_view::npos) return false;
        copies.emplace_back(view);
    }
    return true;
}

/* The null-terminated vector of C strings over copies. */
inline std::vector<const char *> c_vector(const std::vector<std::string> &copies) {
    std::vector<const char *> vector;
    vector.reserve(copies.size() + 1);
    for (const std::string &copy : copies) vector.push_back(copy.c_str());
    vector.push_back(nullptr);
    return vector;
}

}  // namespace detail

class process {
public:
    /* An empty object. */
    process() noexcept = default;

    /* A child of the program args[0] with the arguments after it; the
     * strings are copied. args is an initializer list or any range whose
     * elements are strings, string views or C strings (std::vector of any of
     * them, std::array, std::span). The object is empty when args is empty,
     * when a string holds a NUL byte (the C strings would cut it short, and
     * the child would get other arguments than the host gave) or a C string
     * is null, or when the library cannot make the record. on_destroy is the
     * mode with which the destructor releases the record. */
    process(std::initializer_list<std::string_view> args, stop_mode on_destroy = stop_mode::wait)
        : on_destroy_(on_destroy) {
        make(args);
    }
    template <class Range, std::enable_if_t<detail::is_string_range<Range>::value, int> = 0>
    explicit process(const Range &args, stop_mode on_destroy = stop_mode::wait) : on_destroy_(on_destroy) {
        make(args);
    }

    /* A child of the program alone: kiv::process{"prog", stop_mode::terminate}. */
    explicit process(std::string_view program, stop_mode on_destroy = stop_mode::wait)
        : process({program}, on_destroy) {}

    process(const process &) = delete;
    process &operator=(const process &) = delete;

    /* The other object is empty afterwards. */
    process(process &&other) noexcept
        : record_(std::exchange(other.record_, nullptr)), on_destroy_(other.on_destroy_) {}

    /* Releases this object's record (with this object's mode) first; the
     * other object is empty afterwards and its mode comes along. */
    process &operator=(process &&other) noexcept {
        if (this != &other) {
            kiv_process_release(std::exchange(record_, nullptr), static_cast<int>(on_destroy_));
            record_ = std::exchange(other.record_, nullptr);
            on_destroy_ = other.on_destroy_;
        }
        return *this;
    }

    /* Releases the record with the mode chosen at construction: with
     * stop_mode::wait, waits for a running child to end. Never throws. */
    ~process() { kiv_process_release(record_, static_cast<int>(on_destroy_)); }

    /* True when the object holds a record. */
    explicit operator bool() const noexcept { return record_ != nullptr; }
    bool empty() const noexcept { return record_ == nullptr; }

    /* The mode the destructor and move assignment release with. */
    stop_mode release_mode() const noexcept { return on_destroy_; }

    /* The C record, for handing to C code; the object keeps ownership, and
     * the pointer is null for an empty object. */
    kiv_process *native_handle() const noexcept { return record_; }

    /* Ends the hold now instead of at the end of the scope: releases the
     * record with mode (release() with release_mode(), as the destructor
     * would) and leaves the object empty. Unlike unique_ptr::release it
     * frees the record; it hands nothing over. */
    void release(stop_mode mode) noexcept {
        kiv_process_release(std::exchange(record_, nullptr), static_cast<int>(mode));
    }
    void release() noexcept { release(on_destroy_); }

    /* Starts the child with the pipes that flags name. False for an empty
     * object, a child that already runs, a program that cannot be run or
     * exhausted resources; a failed start leaves nothing behind. */
    [[nodiscard]] bool start(start_flags flags) noexcept {
        return kiv_process_start(record_, static_cast<int>(flags)) == 1;
    }

    /* Why the last start failed, as kiv_process_getStartError tells it: an
     * errno value in the generic category (compare it with std::errc,
     * e.g. std::errc::no_such_file_or_directory); no error after a start
     * that worked, before any start, and for an empty object. */
    std::error_code start_error() const noexcept {
        return std::error_code(kiv_process_getStartError(record_), std::generic_category());
    }

    /* Writes data to the child's standard input (each LF goes out as
     * CR LF), blocking while the pipe is full. Returns how many bytes of
     * data went in: data.size() when all did, fewer when the child's end or
     * the direction closed part-way, 0 when none did or there is no To
     * direction. */
    std::size_t send(std::string_view data) noexcept {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const std::size_t left = data.size() - sent;
            const int piece = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
            const int n = kiv_process_send(record_, data.data() + sent, piece);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n != piece) break;
        }
        return sent;
    }

    /* Reads at most size bytes of what the child writes on direction d
     * (direction::from, or direction::error with start_flags::pipe_error;
     * CR LF comes back as LF), blocking until data or the end. Returns the
     * bytes delivered, 0 at the end of the data (and for a size of 0), -1 on
     * an error, when the direction is not open, and for direction::to. */
    std::ptrdiff_t receive(direction d, void *buffer, std::size_t size) noexcept {
        const int count = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        switch (d) {
        case direction::from: return kiv_process_receive(record_, buffer, count);
        case direction::error: return kiv_process_receiveError(record_, buffer, count);
        default: return -1;
        }
    }

    /* Receives on direction d until the end of the data (or an error, or no
     * such direction) and returns what came. */
    std::string read_all(direction d) {
        std::string out;
        char chunk[16384];
        std::ptrdiff_t n;
        while ((n = receive(d, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

    /* Closing To lets a child that reads to the end see the end of its
     * input. Closing twice, or a direction never made, does nothing. */
    void close(direction d) noexcept {
        switch (d) {
        case direction::to: kiv_process_closeTo(record_); break;
        case direction::from: kiv_process_closeFrom(record_); break;
        case direction::error: kiv_process_closeError(record_); break;
        }
    }

    /* The descriptor (0 for none) and the buffered stream (null for none) of
     * direction d, while the child runs; the record owns them: close them
     * with close(d), never with fclose. */
    int fd(direction d) noexcept {
        switch (d) {
        case direction::to: return kiv_process_getToFd(record_);
        case direction::from: return kiv_process_getFromFd(record_);
        case direction::error: return kiv_process_getErrorFd(record_);
        }
        return 0;
    }
    std::FILE *file(direction d) noexcept {
        switch (d) {
        case direction::to: return kiv_process_getToFile(record_);
        case direction::from: return kiv_process_getFromFile(record_);
        case direction::error: return kiv_process_getErrorFile(record_);
        }
        return nullptr;
    }

    /* Short forms of the members above for each direction: receive and
     * read_all read From, receive_error reads Error. */
    std::ptrdiff_t receive(void *buffer, std::size_t size) noexcept { return receive(direction::from, buffer, size); }
    std::ptrdiff_t receive_error(void *buffer, std::size_t size) noexcept {
        return receive(direction::error, buffer, size);
    }
    std::string read_all() { return read_all(direction::from); }
    void close_to() noexcept { close(direction::to); }
    void close_from() noexcept { close(direction::from); }
    void close_error() noexcept { close(direction::error); }
    int to_fd() noexcept { return fd(direction::to); }
    int from_fd() noexcept { return fd(direction::from); }
    int error_fd() noexcept { return fd(direction::error); }
    std::FILE *to_file() noexcept { return file(direction::to); }
    std::FILE *from_file() noexcept { return file(direction::from); }
    std::FILE *error_file() noexcept { return file(direction::error); }

    /* True while the child runs. Once false, the directions stay open for
     * send and receive until closed or the object goes away. */
    bool is_alive() noexcept { return kiv_process_isAlive(record_) == 1; }

    /* Asks the running child to end and returns at once, as
     * kiv_process_interrupt does (SIGTERM on Linux, to the whole group with
     * start_flags::own_group; Ctrl-Break on Windows, only with own_group).
     * True when the request was sent; the object stays alive: wait for the
     * end, and stop(stop_mode::terminate) if it does not come. */
    bool interrupt() noexcept { return kiv_process_interrupt(record_) == 1; }

    /* The child's process handle as an integer while it runs, else 0. */
    std::intptr_t id() noexcept { return kiv_process_getId(record_); }

    /* The child's process id (getpid() in the child on Linux, GetProcessId
     * on Windows) while the object holds the child, else 0; another process
     * may get it once the child's end has been seen (kiv_process_getPid). */
    int pid() noexcept { return kiv_process_getPid(record_); }

    /* Waits at most limit (any std::chrono::duration: 100ms, 1500us, 1.5s;
     * rounded up to whole milliseconds) for the child to end, and answers
     * which of these holds (wait_result, above): it has ended, with its exit
     * code as exit_code() gives it or without one that could be read; the
     * limit ran out while it ran; or there is no child whose end could come
     * (an empty object, never started, or left running by stop). 0 or a
     * negative limit only looks; one beyond what an int counts in
     * milliseconds waits without limit, as wait() does. The end it sees
     * counts as is_alive() answering false: the directions stay open, so
     * what the child wrote last can be received. It closes nothing: other
     * threads may send, receive or stop the object meanwhile (Threads,
     * above). */
    template <class Rep, class Period>
    wait_result wait(std::chrono::duration<Rep, Period> limit) noexcept {
        return wait_milliseconds(detail::milliseconds_for(limit));
    }

    /* Waits for the child to end, without limit; as wait(limit) otherwise. */
    wait_result wait() noexcept { return wait_milliseconds(-1); }

    /* As wait(limit), until a point of any clock: the time left is measured
     * once, at the call; a deadline already past only looks. Any point of
     * any duration (time_point<Clock, hours>::max() waits without limit):
     * it is compared with now in milliseconds held in a double, so that no
     * conversion to the clock's own duration overflows on the way. */
    template <class Clock, class Duration>
    wait_result wait_until(const std::chrono::time_point<Clock, Duration> &deadline) {
        using milliseconds = std::chrono::duration<double, std::milli>;
        const milliseconds left =
            milliseconds(deadline.time_since_epoch()) - milliseconds(Clock::now().time_since_epoch());
        if (!(left.count() > 0)) return wait_milliseconds(0);
        return wait(left);
    }

    /* The exit code of the last child, once it has ended and its end was
     * seen (by is_alive, wait, or stop with wait or terminate); empty
     * otherwise. A child that stop_mode::terminate ended has 256; on Linux
     * a child ended by another signal N has 128 + N. A start clears it. */
    std::optional<int> exit_code() noexcept {
        int code = 0;
        if (kiv_process_getExitCode(record_, &code) != 1) return std::nullopt;
        return code;
    }

    /* How the last child ended, whenever exit_code() has a code: the signal
     * that ended it on Linux (SIGKILL for stop_mode::terminate), 0 when it
     * exited; always 0 on Windows, where the exit code tells
     * (kiv_process_getEndSignal). Empty otherwise. */
    std::optional<int> end_signal() noexcept {
        int signal = 0;
        if (kiv_process_getEndSignal(record_, &signal) != 1) return std::nullopt;
        return signal;
    }

    /* The directory every later start runs its child in (the program is
     * still found from the host's directory and PATH); inherit_directory()
     * goes back to the host's own, the default. False for an empty object,
     * a directory holding a NUL byte, or no memory; the earlier setting then
     * stays. A start whose directory cannot be entered fails. */
    bool set_directory(std::string_view directory) {
        if (directory.find('\0') != std::string_view::npos) return false;
        const std::string copy(directory);
        return kiv_process_setDirectory(record_, copy.c_str()) == 1;
    }
    bool inherit_directory() noexcept { return kiv_process_setDirectory(record_, nullptr) == 1; }

    /* Where every later start sends one of the child's standard streams: to
     * the host's own (stream_kind::host, the default), the null device, or
     * the file at path (read for input; truncate or append for output and
     * error). A start that also asks for a pipe on that stream fails
     * (std::errc::invalid_argument), and so does one whose file cannot be
     * opened, with the system's reason (start_error()). False for an empty
     * object, a kind not for that stream, a path holding a NUL byte, or no
     * memory; the earlier setting then stays. kiv_process_setStream in the
     * C header says the rest. */
    bool set_stream(standard_stream stream, stream_kind kind, std::string_view path = {}) {
        if (path.find('\0') != std::string_view::npos) return false;
        const std::string copy(path);
        const bool named = kind != stream_kind::host && kind != stream_kind::null;
        return kiv_process_setStream(record_, static_cast<int>(stream), static_cast<int>(kind),
                                     named ? copy.c_str() : nullptr) == 1;
    }
    bool set_stream(standard_stream stream, const redirect &to) { return set_stream(stream, to.kind, to.path); }

    /* The whole environment of every later child, as "NAME=value" strings
     * (an initializer list or any range of strings, as for the arguments;
     * an empty one gives an empty environment, apart from the few
     * variables Windows adds to every process; the program is still looked
     * up with the host's PATH); inherit_environment() goes back to the
     * host's environment as it is at each start, the default. False for an
     * empty object, an entry without '=' or holding a NUL byte, or no
     * memory; the earlier setting then stays. */
    bool set_environment(std::initializer_list<std::string_view> variables) {
        return set_environment<std::initializer_list<std::string_view>>(variables);
    }
    template <class Range, std::enable_if_t<detail::is_string_range<Range>::value, int> = 0>
    bool set_environment(const Range &variables) {
        std::vector<std::string> copies;
        if (!detail::copy_strings(variables, copies)) return false;
        return kiv_process_setEnvironment(record_, detail::c_vector(copies).data()) == 1;
    }
    bool inherit_environment() noexcept { return kiv_process_setEnvironment(record_, nullptr) == 1; }

    /* Changes that every later start makes to the child's environment:
     * "NAME=value" sets NAME, "NAME" alone removes it; applied in order to
     * the environment the child would get otherwise (the host's as it is at
     * that start, or the one set_environment gave), so that the child gets
     * the host's environment plus or minus a few variables. A later call
     * replaces the changes; an empty list makes none, the default. Names
     * compare as the platform compares them: exactly on Linux, ignoring case
     * on Windows. False for an empty object, an empty name ("" or "=value"),
     * a string holding a NUL byte, or no memory; the earlier changes then
     * stay. kiv_process_changeEnvironment in the C header says the rest. */
    bool change_environment(std::initializer_list<std::string_view> changes) {
        return change_environment<std::initializer_list<std::string_view>>(changes);
    }
    template <class Range, std::enable_if_t<detail::is_string_range<Range>::value, int> = 0>
    bool change_environment(const Range &changes) {
        std::vector<std::string> copies;
        if (!detail::copy_strings(changes, copies)) return false;
        return kiv_process_changeEnvironment(record_, detail::c_vector(copies).data()) == 1;
    }

    /* Ends the hold on the child and closes its directions, whatever
     * is_alive or wait said before: waits for a child that still runs,
     * terminates it or leaves it running (the mode), then closes To, From
     * and Error. So a watchdog that saw the end with wait(limit) and then
     * stops brings back a worker inside read_all although a background
     * process of the child still holds the pipe (where the C stop, for a
     * record no longer alive, does nothing). What the child wrote and no
     * receive has taken yet goes with the direction: a host that wants all
     * of it lets its worker read to the end first. On Windows a worker
     * waiting inside a receive is not woken (the C close operations say
     * why); the close then takes effect when that receive returns. The
     * object keeps its record, which may be started again. */
    void stop(stop_mode mode = stop_mode::wait) noexcept {
        kiv_process_stop(record_, static_cast<int>(mode));
        for (const direction d : directions) close(d);
    }

    /* Waits at most limit (any std::chrono::duration, rounded up to whole
     * milliseconds; 0 or a negative limit only looks; one beyond what an int
     * counts in milliseconds waits without limit) until the child's output
     * or errors have something for a receive: data, the end, or a byte held
     * back. Returns start_flags::pipe_from, start_flags::pipe_error or both
     * for those that have, start_flags::none when the limit passed first
     * (never sooner), and nothing when neither direction is open. It reads
     * nothing. */
    template <class Rep, class Period>
    std::optional<start_flags> wait_output(std::chrono::duration<Rep, Period> limit) noexcept {
        const int ready = kiv_process_waitOutput(record_, detail::milliseconds_for(limit));
        if (ready < 0) return std::nullopt;
        return static_cast<start_flags>(ready);
    }

private:
    template <class Range>
    void make(const Range &args) {
        std::vector<std::string> copies;
        if (!detail::copy_strings(args, copies) || copies.empty()) return;
        record_ = kiv_process_createv(detail::c_vector(copies).data());
    }

    wait_result wait_milliseconds(int milliseconds) noexcept {
        switch (kiv_process_wait(record_, milliseconds)) {
        case 1: return {wait_result::state::ended, exit_code()};
        case 0: return wait_result::state::time_up;
        default: return wait_result::state::no_child;
        }
    }

    kiv_process *record_ = nullptr;
    stop_mode on_destroy_ = stop_mode::wait;
};

/* What kiv::run starts and how. */
struct run_options {
    /* Start flags; their pipe bits are ignored (run decides the pipes).
     * The default is binary bytes, the exact arguments and a group of the
     * child's own:
     *   - binary: bytes pass unchanged both ways, as a C++ program expects of
     *     a new call. Text mode (LF sent as CR LF, CR LF read as LF) is the
     *     C default, not this one: a host that wants it removes the flag,
     *     flags &= ~start_flags::binary; leaving it in place, a Windows child
     *     that writes CR LF lines gives "\r\n" in output;
     *   - exact_arguments: each string reaches the child as one argument;
     *   - own_group: when the limit passes, the child and everything it
     *     started that is still in its group are ended, so that a run leaves
     *     no process behind (a background process that holds the pipes
     *     included); without it only the child is ended and the rest runs
     *     on. When run returns past its limit the group's members have
     *     ended, not merely been sent the kill (it waits for that, at most
     *     one second: see KIV_PROCESS_OWN_GROUP), so a host that looks for
     *     them at once finds none running. A run captures all three of the child's standard streams, so
     *     the group costs a host little: what it costs is the terminal's
     *     keys. Ctrl-C at the host's terminal (the console on Windows)
     *     reaches the host and not the child, which runs until the run's
     *     limit, or to its end, even when Ctrl-C has ended the host; on
     *     Linux a child that reads the terminal itself (a password prompt)
     *     is stopped there as a background job is. A host that wants the
     *     terminal's keys to reach the child removes the flag,
     *     flags &= ~start_flags::own_group;
     *   - utf8: the strings are UTF-8, what a std::string holds in portable
     *     C++ (std::filesystem::path::u8string() and u8"" literals give it),
     *     so that the same call names the same files and passes the same
     *     letters on Windows as on Linux, where the flag changes nothing. A
     *     Windows host whose strings are in the ANSI code page (from the
     *     runtime's narrow argv or getenv, or the A calls of the system)
     *     removes it, flags &= ~start_flags::utf8: with it, such a string
     *     beyond ASCII fails the run's start as invalid UTF-8 (EINVAL), or,
     *     where its bytes happen to be valid UTF-8, names other letters. */
    start_flags flags =
        start_flags::binary | start_flags::exact_arguments | start_flags::own_group | start_flags::utf8;
    /* What the child reads; empty: its input is at its end at once. The
     * bytes must live until run returns. */
    std::string_view input;
    /* The limit over the whole run: input, outputs and the child's end. When
     * it passes, the child is terminated (its whole group with own_group)
     * and run returns with what came so far. Any duration (200ms, 2s,
     * 1.5s as a double, hours::max()), held as milliseconds in a double so
     * that no duration overflows on the way in, and rounded up to whole
     * milliseconds; beyond what an int counts in milliseconds: no limit.
     * Empty: no limit. */
    std::optional<std::chrono::duration<double, std::milli>> limit;
    /* The child's directory and whole environment; empty: the host's. */
    std::optional<std::string> directory;
    std::optional<std::vector<std::string>> environment;
    /* Changes to the environment the child gets otherwise (the host's, or
     * environment above): "NAME=value" sets NAME, "NAME" alone removes it,
     * in order, as process::change_environment makes them. Empty: none. */
    std::vector<std::string> environment_changes;
    /* The child's standard error into output, in the order it writes. */
    bool merge_errors = false;
    /* Streams sent to the null device or a file rather than the run's pipes
     * (process::set_stream): input_from replaces input, which must then be
     * empty; output_to and error_to replace the captures, output and error
     * then stay empty. merge_errors with error_to or output_to set
     * contradicts it. A contradiction, or a file that cannot be opened,
     * fails the run with start_error set. */
    redirect input_from;
    redirect output_to;
    redirect error_to;
};

/* What came of kiv::run. */
struct run_result {
    /* The child's exit code once it has ended: its own, or 256 when the limit
     * ended it; empty when it never ran. */
    std::optional<int> exit_code;
    /* With exit_code, the signal that ended the child (Linux; SIGKILL when
     * the limit ended it), 0 when it exited or on Windows. */
    std::optional<int> end_signal;
    /* The limit passed before the child and its outputs had ended. */
    bool timed_out = false;
    std::string output;
    std::string error;  /* empty with merge_errors */
    /* Why the child did not run (the program, the directory, memory, the
     * arguments); empty when it ran. */
    std::error_code start_error;
    /* The child ran to its end within the limit. */
    bool ended() const noexcept { return exit_code.has_value() && !timed_out; }
};

/* Runs the program args[0] with the arguments after it to its end, with
 * options.input as its standard input and its standard output and standard
 * error captured, under one time limit (kiv_process_run). No order or size
 * of the child's reads and writes can make it hang, and a background process
 * that holds the pipes cannot make it outlive the limit. May throw
 * std::bad_alloc while it copies strings. */
inline run_result run(const std::vector<std::string> &args, const run_options &options = {}) {
    run_result result;
    process child(args, stop_mode::terminate);
    if (!child || (options.directory && !child.set_directory(*options.directory)) ||
        (options.environment && !child.set_environment(*options.environment)) ||
        (!options.environment_changes.empty() && !child.change_environment(options.environment_changes)) ||
        !child.set_stream(standard_stream::input, options.input_from) ||
        !child.set_stream(standard_stream::output, options.output_to) ||
        !child.set_stream(standard_stream::error, options.error_to) ||
        (options.merge_errors && options.output_to.kind != stream_kind::host) ||
        (options.input_from.kind != stream_kind::host && !options.input.empty())) {
        result.start_error = std::make_error_code(std::errc::invalid_argument);
        return result;
    }
    // The captures are the library's: freed here on every path, a throw included.
    struct captures {
        kiv_process_capture output{nullptr, 0};
        kiv_process_capture error{nullptr, 0};
        ~captures() {
            kiv_process_freeCapture(&output);
            kiv_process_freeCapture(&error);
        }
    } captured;
    int flags = static_cast<int>(options.flags);
    if (options.merge_errors) flags |= KIV_PROCESS_ERROR_TO_FROM;
    else flags &= ~KIV_PROCESS_ERROR_TO_FROM;
    const int limit_ms = options.limit ? detail::milliseconds_for(*options.limit) : -1;
    errno = 0;
    // A stream sent elsewhere has no capture, and an input from a file no
    // bytes of the host's.
    const bool capture_output = options.output_to.kind == stream_kind::host;
    const bool capture_error = options.error_to.kind == stream_kind::host && !options.merge_errors;
    const char *input = options.input_from.kind == stream_kind::host ? options.input.data() : nullptr;
    const int ran = kiv_process_run(child.native_handle(), flags, input, options.input.size(), limit_ms,
                                    capture_output ? &captured.output : nullptr,
                                    capture_error ? &captured.error : nullptr);
    if (ran < 0) {
        // The start's own reason when it failed; else the run's (no memory,
        // or arguments that contradict each other).
        const int reason = kiv_process_getStartError(child.native_handle());
        result.start_error = std::error_code(reason != 0 ? reason : errno != 0 ? errno : static_cast<int>(std::errc::io_error),
                                             std::generic_category());
        return result;
    }
    result.timed_out = ran == 0;
    result.exit_code = child.exit_code();
    result.end_signal = child.end_signal();
    if (captured.output.data != nullptr) result.output.assign(captured.output.data, captured.output.size);
    if (captured.error.data != nullptr) result.error.assign(captured.error.data, captured.error.size);
    return result;
}

}  // namespace kiv

#endif /* KIV_PROCESS_HPP */
