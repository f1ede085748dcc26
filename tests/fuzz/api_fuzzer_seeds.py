#!/usr/bin/env python3
"""Writes the API fuzzer's seed corpus: the ways real hosts use the library,
in the fuzzer's input layout (see the top of api_fuzzer.cpp).

Usage: api_fuzzer_seeds.py DIRECTORY
"""
import os
import sys

# Child kinds, in the fuzzer's menu order.
ECHO, WRITE_EXIT, EXIT, PAUSE, CLOSE_OUT, LINGER, TAKE, NEVER_READ, MISSING, WRITE_BOTH = range(10)
# Indices into the fuzzer's tables.
MODE = {"wait": 0, "terminate": 1, "detach": 2, "-1": 3, "7": 4}
FLAGS = {0: 0, 1: 1, 2: 2, 3: 3, 6: 6, 7: 7, -1: 8, 0x100: 9,
         "binary": 12, "exact": 13, "group": 14, "binary_group_to": 15, "binary_from": 16, "all": 17,
         "error": 18, "error_binary_from": 19, "error_group_to": 20, "error_alone": 21, "error_into_from": 22}
# Operations.
(START, GET_FROM_FD, GET_TO_FD, GET_FROM_FILE, GET_TO_FILE, SEND, RECEIVE, CLOSE_FROM, CLOSE_TO,
 IS_ALIVE, GET_ID, STOP, RELEASE, FPUTS, FWRITE, FGETS, FREAD, FLUSH, SLEEP, RACE, POLL_UNTIL_END,
 ODD_RECORDS, TWIN_START, WAIT, GET_EXIT_CODE, SET_DIRECTORY, SET_ENVIRONMENT, CONTRACT_RACE,
 ARMED_START, GET_ERROR_FD, GET_ERROR_FILE, RECEIVE_ERROR, CLOSE_ERROR, ERROR_STREAM_READ, ERROR_RACE,
 INTERRUPT) = range(36)
GRACE_MS = {0: 0, 5: 1, 50: 2, 1000: 3}
NULL = 0xFF
ALPHABET = {"a": 0, "b": 1, "\n": 2, "\r": 3, "c": 5, "\x1a": 6, "d": 7, "\0": 10, " ": 11, "\t": 12}
RECEIVE_COUNT = {0: 0, -1: 1, 1: 2, 2: 3, 7: 4, 4096: 5, 100000: 6}
TRANSFER = {"receive": 0, "send": 1, "fread": 2}
ACTION = {"closeFrom": 0, "closeTo": 1, "terminate": 2, "detach": 3}
WAIT_MS = {0: 0, 1: 1, 5: 2, 20: 3, -1: 4, 3000: 5}
DIRECTORY = {None: 0, "/": 1, "/tmp": 2, "missing": 3}
ENVIRONMENT = {None: 0, "empty": 1, "two": 2, "no =": 3}
# Changes to the environment: the selector's top bit, then the entries.
CHANGES, NO_CHANGES = 0x80, 0xC0
CHANGE_NAME = {"KIV_A": 0, "KIV_B": 1, "PATH": 2, "HOME": 3, "kiv_a": 4, "": 5}
CODE, NULL_CODE = 1, 0
# The contract race: every transfer and lifetime call against every close
# and stop, optionally with a third thread starting records of its own.
CONTRACT_TRANSFER = {"receive": 0, "send": 1, "fread": 2, "fwrite": 3, "getters": 4, "isAlive": 5, "getId": 6,
                     "wait": 7, "getExitCode": 8}
CONTRACT_ACTION = {"closeFrom": 0, "closeTo": 1, "terminate": 2, "detach": 3, "wait": 4, "-1": 5}
RACE_WAIT_MS = {0: 0, 5: 1, 50: 2, -1: 3}
SEND_300000 = 8
# The Error race: a transfer or query against a close or stop.
ERROR_TRANSFER = {"receiveError": 0, "fread(Error)": 1, "receive": 2, "send": 3, "getters": 4, "isAlive": 5,
                  "wait": 6}
ERROR_ACTION = {"closeError": 0, "closeFrom": 1, "closeTo": 2, "terminate": 3, "detach": 4, "wait": 5, "-1": 6}
ERROR_READ_SIZE = {1: 0, 2: 1, 5: 2, 80: 3, 4096: 4, 70000: 5}
# Armed starts: which resources run out.
FAIL_ALLOCATION, LOW_LIMIT, FRESH_NUMBERS = 1, 2, 4


def text(s):
    assert 1 <= len(s) <= 16
    return bytes([len(s) - 1] + [ALPHABET[c] for c in s])


def record(kind, parameter=0, vector=False, final="wait", data=None):
    b = bytes([kind, 1 if vector else 0, parameter, MODE[final]])
    if kind in (WRITE_EXIT, LINGER, NEVER_READ, WRITE_BOTH):
        b += text(data or "a\n")
    return b


def program(records, ops):
    return bytes([len(records) - 1]) + b"".join(records) + b"".join(ops)


def op(code, rec=0, *args):
    return bytes([code, rec]) + b"".join(a if isinstance(a, bytes) else bytes([a]) for a in args)


def start(rec, flags=3):
    return op(START, rec, FLAGS[flags])


def send(rec, s):  # selector 2: the whole pattern once
    return op(SEND, rec, 2, text(s))


def receive(rec, count=4096):
    return op(RECEIVE, rec, RECEIVE_COUNT[count])


def race(rec, transfer, action, delay=1, s=None):
    how = TRANSFER[transfer] + 3 * ACTION[action]
    return op(RACE, rec, how, text(s) if transfer == "send" else b"", delay)


def contract(rec, transfer, action, delay=1, third=True, wait_ms=50, s="ab\n"):
    how = CONTRACT_TRANSFER[transfer] + 9 * CONTRACT_ACTION[action]
    extra = delay | (4 if third else 0) | (RACE_WAIT_MS[wait_ms] << 3)
    return op(CONTRACT_RACE, rec, how, extra, text(s) if transfer in ("send", "fwrite") else b"")


def armed(rec, flags=3, how=FAIL_ALLOCATION, fail_at=1, room=0):
    return op(ARMED_START, rec, FLAGS[flags], how, (fail_at - 1) | (room << 4))


def change_environment(rec, *entries):  # ("NAME", None) removes, ("NAME", "value") sets
    b = bytes([CHANGES, len(entries)])
    for name, value in entries:
        b += bytes([CHANGE_NAME[name], 0 if value is None else 1]) + (b"" if value is None else text(value))
    return op(SET_ENVIRONMENT, rec, b)


def receive_error(rec, count=4096):
    return op(RECEIVE_ERROR, rec, RECEIVE_COUNT[count])


def error_read(rec, size=80, line=False):
    return op(ERROR_STREAM_READ, rec, ERROR_READ_SIZE[size] | (0x80 if line else 0))


def error_race(rec, transfer, action, delay=1, third=True, wait_ms=50, s="ab\n"):
    how = ERROR_TRANSFER[transfer] + 7 * ERROR_ACTION[action]
    extra = delay | (4 if third else 0) | (RACE_WAIT_MS[wait_ms] << 3)
    return op(ERROR_RACE, rec, how, extra, text(s) if transfer == "send" else b"")


SEEDS = {
    # The natural host: wait until the child has ended, then release.
    "poll_isalive_then_release": program(
        [record(WRITE_EXIT, 0, data="abc\n")],
        [start(0), op(IS_ALIVE), op(POLL_UNTIL_END), op(IS_ALIVE), op(GET_ID), op(RELEASE, 0, MODE["wait"])]),
    # The child's last output, read after the host saw it end.
    "receive_after_end": program(
        [record(WRITE_EXIT, 3, data="ab cd\n")],
        [start(0, 2), op(POLL_UNTIL_END), receive(0), receive(0), op(GET_FROM_FD), op(CLOSE_FROM)]),
    # A watchdog thread ends a transfer that hangs: each direction, each way.
    "watchdog_terminates_receive": program(
        [record(ECHO, final="terminate")], [start(0), race(0, "receive", "terminate", 2)]),
    "watchdog_terminates_send": program(
        [record(ECHO)], [start(0), race(0, "send", "terminate", 2, "ab\n")]),
    "watchdog_closes_from": program(
        [record(ECHO)], [start(0), race(0, "receive", "closeFrom", 1), op(IS_ALIVE)]),
    "watchdog_closes_to": program(
        [record(ECHO)], [start(0), race(0, "send", "closeTo", 1, "ab\r\n"), receive(0)]),
    # A child whose background copy holds its pipes for a moment.
    "lingering_background": program(
        [record(LINGER, 20, data="b\n")],
        [start(0), receive(0), race(0, "receive", "terminate", 1), op(STOP, 0, MODE["terminate"])]),
    "lingering_background_wait": program(
        [record(LINGER, 15, vector=True, data="d")],
        [start(0), op(POLL_UNTIL_END), receive(0), receive(0), op(RELEASE, 0, MODE["wait"])]),
    # A record started again: after its end, and while it runs.
    "restart_record": program(
        [record(EXIT, 7)],
        [start(0), op(GET_FROM_FILE), op(POLL_UNTIL_END), start(0, 1), op(GET_TO_FD), start(0, 3),
         op(POLL_UNTIL_END), start(0, 2), receive(0)]),
    # Four records at once, each used a little.
    "four_records": program(
        [record(ECHO), record(WRITE_EXIT, 1, vector=True, data="a\r\n"), record(TAKE, 2), record(NEVER_READ, 5)],
        [start(0), start(1), start(2), start(3), send(0, "a b\n"), send(2, "abcdabcdabcd"),
         send(3, "dada"), receive(1), receive(0), op(CLOSE_TO, 0), receive(0), op(POLL_UNTIL_END, 2),
         op(IS_ALIVE, 3)]),
    # Text both ways through send and receive.
    "echo_round_trip": program(
        [record(ECHO)],
        [start(0), send(0, "a\nb\r\nc\rd\n"), receive(0, 2), receive(0, 7), receive(0), send(0, "\r"),
         op(CLOSE_TO, 0), receive(0), receive(0)]),
    "echo_end_of_data": program(
        [record(ECHO)], [start(0), send(0, "ab\x1acd\n"), receive(0), receive(0), op(CLOSE_TO, 0)]),
    # Streams from the getters.
    "echo_streams": program(
        [record(ECHO)],
        [start(0), op(GET_TO_FILE), op(FPUTS, 0, text("cab\n"), 3), op(FWRITE, 0, text("a\rb\n"), 9),
         op(FLUSH, 0, 0), op(GET_FROM_FILE), op(CLOSE_TO), op(FGETS, 0, 3), op(FREAD, 0, 4)]),
    # A child that ends at once, and one that closes its output and runs on.
    "exit_and_close_out": program(
        [record(EXIT, 3), record(CLOSE_OUT, 10)],
        [start(0), start(1), send(0, "dab\n"), receive(1), op(IS_ALIVE, 1), op(STOP, 1, MODE["wait"]),
         op(STOP, 0, MODE["terminate"])]),
    # Detached children, and stop modes outside the two named ones.
    "detach_running_child": program(
        [record(PAUSE, 20, final="detach"), record(ECHO, final="7")],
        [start(0), start(1), send(1, "cc"), op(STOP, 0, MODE["detach"]), op(STOP, 1, MODE["-1"])]),
    # Odd arguments everywhere.
    "odd_arguments": program(
        [record(ECHO), record(MISSING)],
        [start(1), start(0, -1), start(0, 7), op(SEND, 0, 1, text("a")), op(SEND, 0, 7, text("a"), 3),
         op(RECEIVE, 0, 0x80 | 2), op(RECEIVE, 0, 1), op(SEND, 0, 0, text("a")), op(GET_ID, NULL),
         op(START, NULL, 3), receive(NULL), op(ODD_RECORDS, 0, 0), op(ODD_RECORDS, 0, 3),
         op(CLOSE_FROM, NULL), op(RELEASE, NULL, 0)]),
    # A grandchild holding both pipes longer than any prompt bound while a watchdog terminates.
    "watchdog_lingering_grandchild": program(
        [record(LINGER, 250, data="d\n")], [start(0), receive(0), race(0, "receive", "terminate", 2)]),
    # A child that takes a few bytes and ends in the middle of a big send.
    "child_ends_during_send": program(
        [record(TAKE, 2)], [start(0), op(SEND, 0, 5, text("ab")), op(IS_ALIVE)]),
    # Two threads starting records of their own at once, then talking to both.
    "twin_starts": program(
        [record(ECHO), record(ECHO, vector=True), record(WRITE_EXIT, 1, data="ab\n"), record(TAKE, 1)],
        [op(TWIN_START, 0, 1, FLAGS[3], FLAGS[3]), op(TWIN_START, 2, 3, FLAGS[3], FLAGS[1]),
         send(0, "a\nb"), send(1, "c\rd\n"), receive(2), receive(0), receive(1), send(3, "abcd"),
         op(CLOSE_TO, 0), op(CLOSE_TO, 1), receive(0), receive(1)]),
    # The opt-in flags: bytes unchanged both ways, through send/receive and
    # the streams; a group ended while its background process holds the pipes.
    "binary_echo_round_trip": program(
        [record(ECHO)],
        [start(0, "binary"), send(0, "a\nb\r\nc\x1ad\r"), receive(0, 2), receive(0), send(0, "\r"),
         op(CLOSE_TO, 0), receive(0), receive(0)]),
    "binary_echo_streams": program(
        [record(ECHO)],
        [start(0, "all"), op(GET_TO_FILE), op(FWRITE, 0, text("a\rb\n\x1a"), 9), op(FLUSH, 0, 0),
         op(GET_FROM_FILE), op(CLOSE_TO), op(FREAD, 0, 4), op(FGETS, 0, 3)]),
    "group_lingering_grandchild": program(
        [record(LINGER, 250, data="d\n")], [start(0, "group"), receive(0), race(0, "receive", "terminate", 2)]),
    "group_after_child_ended": program(
        [record(LINGER, 250, vector=True, data="c\r\n")],
        [start(0, "binary_group_to"), op(POLL_UNTIL_END), op(STOP, 0, MODE["terminate"]),
         start(0, "binary_from"), receive(0), op(RELEASE, 0, MODE["terminate"])]),
    "exact_restart": program(
        [record(EXIT, 5)], [start(0, "exact"), op(POLL_UNTIL_END), start(0, "all"), op(STOP, 0, MODE["wait"])]),
    # A child that never reads, sent more than a pipe holds.
    "never_reads_big_send": program(
        [record(NEVER_READ, 10, data="b")], [start(0), op(SEND, 0, 5, text("abc\n")), receive(0)]),
    # The compiler-driver host: output and error merged, a bounded wait, the code.
    "wait_then_exit_code": program(
        [record(WRITE_EXIT, 3, data="ab\n")],
        [op(GET_EXIT_CODE, 0, CODE), start(0, 6), op(WAIT, 0, WAIT_MS[3000]), receive(0), receive(0),
         op(GET_EXIT_CODE, 0, CODE), op(WAIT, 0, WAIT_MS[0]), op(STOP, 0, MODE["terminate"]),
         op(GET_EXIT_CODE, 0, CODE), op(GET_EXIT_CODE, 0, NULL_CODE)]),
    # A bounded wait that times out, then a watchdog's verdict.
    "timed_wait_then_terminate": program(
        [record(ECHO)],
        [start(0), op(WAIT, 0, WAIT_MS[20]), op(WAIT, 0, WAIT_MS[0]), op(GET_EXIT_CODE, 0, CODE),
         op(STOP, 0, MODE["terminate"]), op(GET_EXIT_CODE, 0, CODE), op(WAIT, 0, WAIT_MS[-1]), start(0, 3),
         op(GET_EXIT_CODE, 0, CODE), op(STOP, 0, MODE["detach"]), op(WAIT, 0, WAIT_MS[-1])]),
    # A directory and an environment of the child's own, and one that is missing.
    "directory_and_environment": program(
        [record(EXIT, 5), record(PAUSE, 3)],
        [op(SET_DIRECTORY, 0, DIRECTORY["/tmp"]), op(SET_ENVIRONMENT, 0, ENVIRONMENT["two"]), start(0, 7),
         op(POLL_UNTIL_END), op(GET_EXIT_CODE, 0, CODE), op(SET_DIRECTORY, 1, DIRECTORY["missing"]), start(1),
         op(WAIT, 1, WAIT_MS[-1]), op(SET_ENVIRONMENT, 1, ENVIRONMENT["no ="]),
         op(SET_ENVIRONMENT, 1, ENVIRONMENT["empty"]), op(SET_DIRECTORY, 1, DIRECTORY[None]), start(1, 3),
         op(WAIT, 1, WAIT_MS[-1]), op(GET_EXIT_CODE, 1, CODE), op(SET_DIRECTORY, NULL, 1),
         op(SET_ENVIRONMENT, NULL, 2), op(WAIT, NULL, 0), op(GET_EXIT_CODE, NULL, CODE)]),
    # Changes to the host's environment or the record's own: PATH removed
    # (the lookup keeps the host's), a change without a name refused, none.
    "environment_changes": program(
        [record(EXIT, 5), record(ECHO)],
        [change_environment(0, ("PATH", None), ("KIV_A", "a b"), ("HOME", None)), start(0, 7),
         op(POLL_UNTIL_END), op(GET_EXIT_CODE, 0, CODE), change_environment(1, ("", "a")),
         op(SET_ENVIRONMENT, 1, NO_CHANGES, 0), op(SET_ENVIRONMENT, 1, ENVIRONMENT["two"]),
         change_environment(1, ("KIV_A", None), ("kiv_a", "b\n"), ("PATH", "d")), start(1), send(1, "ab\n"),
         receive(1), op(CLOSE_TO, 1), receive(1), change_environment(NULL, ("KIV_B", None)), start(0, 7),
         op(WAIT, 0, WAIT_MS[-1])]),
    # The whole threads contract: a watchdog closes or stops while a worker
    # is in each transfer and lifetime call, and a third thread starts
    # records that take the numbers freed.
    "contract_receive_close_from": program(
        [record(ECHO)], [start(0), contract(0, "receive", "closeFrom", 1), contract(0, "receive", "terminate", 0)]),
    "contract_send_close_to": program(
        [record(ECHO), record(TAKE, 3)],
        [start(0), start(1), contract(0, "send", "closeTo", 2), contract(1, "send", "closeFrom", 0)]),
    "contract_stream_read_close_from": program(
        [record(ECHO)], [start(0), op(GET_FROM_FILE), contract(0, "fread", "closeFrom", 1)]),
    "contract_stream_write_stops": program(
        [record(ECHO), record(ECHO)],
        [start(0), start(1), op(GET_TO_FILE, 0), contract(0, "fwrite", "closeTo", 1),
         contract(1, "fwrite", "terminate", 2)]),
    "contract_getters_stop": program(
        [record(ECHO), record(WRITE_EXIT, 2, data="ab")],
        [start(0), start(1), contract(0, "getters", "detach", 0), contract(1, "getters", "closeFrom", 0)]),
    "contract_lifetime_stops": program(
        [record(ECHO), record(PAUSE, 5), record(ECHO), record(EXIT, 9)],
        [start(0), start(1), start(2), start(3), contract(0, "isAlive", "wait", 0),
         contract(1, "wait", "detach", 1, wait_ms=-1), contract(2, "getId", "terminate", 0),
         contract(3, "getExitCode", "-1", 0), op(WAIT, 3, WAIT_MS[-1]), op(GET_EXIT_CODE, 3, CODE)]),
    # A child that has ended by itself, seen by isAlive or by a detaching
    # stop first: the wait and the code after it answer as either.
    "contract_end_seen_under_detach": program(
        [record(EXIT, 4), record(EXIT, 5)],
        [start(0), start(1), op(SLEEP, 0, 3), contract(0, "isAlive", "-1", 0, third=False),
         contract(1, "isAlive", "detach", 0), op(WAIT, 0, WAIT_MS[-1]), op(GET_EXIT_CODE, 0, CODE),
         op(GET_EXIT_CODE, 1, CODE), op(WAIT, 1, WAIT_MS[-1])]),
    "contract_wait_stop_wait": program(
        [record(ECHO), record(TAKE, 2)],
        [start(0), start(1), contract(0, "wait", "wait", 2, wait_ms=-1), contract(1, "wait", "closeTo", 1, wait_ms=-1),
         op(GET_EXIT_CODE, 1, CODE)]),
    # A send bounded by what the child can have read: a child that reads a
    # few bytes, one that reads none, and a pipe grown by text.
    "send_more_than_taken": program(
        [record(TAKE, 2), record(PAUSE, 3), record(EXIT, 0)],
        [start(0), start(1), start(2), op(SEND, 0, SEND_300000, text("ab")),
         op(SEND, 1, SEND_300000, text("a\nb")), op(POLL_UNTIL_END, 2), op(SEND, 2, SEND_300000, text("c"))]),
    # Starts that run out of memory or descriptors, on descriptor numbers
    # the library has used or never used.
    "armed_start_allocations": program(
        [record(ECHO), record(ECHO, vector=True)],
        [armed(0, 3, FAIL_ALLOCATION | FRESH_NUMBERS, 5), armed(0, 3, FAIL_ALLOCATION | FRESH_NUMBERS, 6),
         armed(0, 3, FAIL_ALLOCATION | FRESH_NUMBERS, 7), armed(1, 3, FAIL_ALLOCATION, 1),
         armed(1, 7, FAIL_ALLOCATION | FRESH_NUMBERS, 4), send(0, "ab\n"), receive(0)]),
    "armed_start_descriptor_limit": program(
        [record(ECHO), record(EXIT, 4)],
        [armed(0, 3, LOW_LIMIT, 1, 0), armed(0, 3, LOW_LIMIT, 1, 2), armed(0, 3, LOW_LIMIT | FAIL_ALLOCATION | FRESH_NUMBERS, 6, 4),
         armed(1, 6, LOW_LIMIT, 1, 3), armed(1, 6, LOW_LIMIT | FAIL_ALLOCATION, 3, 5), send(0, "a\n"),
         op(CLOSE_TO, 0), receive(0)]),
    # Standard error apart from standard output: a tool's warnings beside its
    # output, in text mode and binary, through receiveError and the stream.
    "error_apart_text": program(
        [record(WRITE_BOTH, 5, data="a\r\nb\rc\r")],
        [start(0, "error"), op(GET_ERROR_FD), receive_error(0, 2), receive(0), receive_error(0, 7),
         receive_error(0), op(POLL_UNTIL_END), receive_error(0), op(GET_ERROR_FD), op(CLOSE_ERROR),
         receive_error(0)]),
    "error_apart_binary_stream": program(
        [record(WRITE_BOTH, 3, vector=True, data="a\r\n\x1ab\n\0d")],
        [start(0, "error_binary_from"), op(GET_ERROR_FILE), error_read(0, 5, line=True), error_read(0, 2),
         receive(0), op(GET_ERROR_FILE), error_read(0, 4096)]),
    "error_end_of_data": program(
        [record(WRITE_BOTH, 1, data="ab\x1acd\n")],
        [start(0, "error_alone"), receive_error(0), receive_error(0), op(WAIT, 0, WAIT_MS[-1]), receive_error(0)]),
    # Error with standard error into From too: the start fails and leaves
    # nothing; the same record starts afterwards. Every bit set fails alike.
    "error_contradiction": program(
        [record(WRITE_BOTH, 2, data="ab\n"), record(ECHO)],
        [start(0, "error_into_from"), receive_error(0), start(0, -1), armed(0, "error_into_from", LOW_LIMIT, 1, 2),
         start(0, "error"), receive_error(0), start(1, "error_into_from"), start(1, 7), send(1, "a\n"),
         op(CLOSE_TO, 1), receive(1), receive_error(1)]),
    # A run's Error left open after its end is closed by the next start.
    "error_restart": program(
        [record(WRITE_BOTH, 2, data="c\r\n")],
        [start(0, "error"), op(POLL_UNTIL_END), start(0, "error"), receive_error(0), op(POLL_UNTIL_END),
         start(0, 6), receive(0), op(POLL_UNTIL_END), start(0, "error_group_to"), op(STOP, 0, MODE["terminate"])]),
    # A watchdog closes Error or stops while a worker waits on it; a
    # grandchild holding standard error past every prompt bound.
    "error_watchdog": program(
        [record(ECHO), record(LINGER, 250, data="d\n"), record(TAKE, 3)],
        [start(0, "error"), start(1, "error_group_to"), start(2, "error"),
         error_race(0, "receiveError", "closeError", 1), error_race(1, "fread(Error)", "closeError", 2),
         error_race(2, "receiveError", "terminate", 1)]),
    # The threads contract on Error: each worker call against each close and
    # stop, with a third thread starting records on the numbers freed.
    "error_contract": program(
        [record(ECHO), record(ECHO), record(WRITE_BOTH, 20, data="ab\n"), record(ECHO)],
        [start(0, "error"), start(1, "error"), start(2, "error"), start(3, "error"), op(GET_ERROR_FILE, 1),
         error_race(0, "receiveError", "closeError", 1), error_race(1, "fread(Error)", "closeError", 1),
         error_race(2, "getters", "detach", 0), error_race(3, "receive", "closeError", 1),
         error_race(3, "send", "closeFrom", 1, third=False)]),
    "error_contract_lifetime": program(
        [record(ECHO), record(PAUSE, 5), record(ECHO)],
        [start(0, "error"), start(1, "error_alone"), start(2, "error"), error_race(0, "isAlive", "closeError", 0),
         error_race(1, "wait", "closeError", 1, wait_ms=-1), error_race(2, "receiveError", "wait", 1),
         error_race(0, "receiveError", "-1", 1)]),
    # The polite stop: ask, give a moment, end; a group of its own, a child
    # that has ended already, a restart after it, and a null record.
    "interrupt_then_terminate": program(
        [record(ECHO), record(LINGER, 2), record(EXIT, 4)],
        [start(0), send(0, "ab\n"), receive(0), op(INTERRUPT, 0, GRACE_MS[1000]), op(GET_EXIT_CODE, 0, CODE),
         start(1, "group"), op(INTERRUPT, 1, GRACE_MS[0]), start(2), op(SLEEP, 2, 3), op(INTERRUPT, 2, GRACE_MS[50]),
         op(GET_EXIT_CODE, 2, CODE), start(0), op(INTERRUPT, 0, GRACE_MS[5]), op(INTERRUPT, NULL, GRACE_MS[0]),
         op(START, NULL, FLAGS[3])]),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
