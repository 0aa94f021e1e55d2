#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus to tests/fuzz_corpus/: a few hand-made runs of the link
in the input encoding that fuzz/link_fuzz.cpp decodes. Inputs that the fuzzer once failed on are
kept there beside them as found (found_*.bin) and replayed by every run."""
import pathlib

INIT, SEND, DONE, TIMEOUT, CHECKSUM, COUNT, RECV, POLL = range(8)
ZERO, ONE, FOUR, EIGHTEEN, MINUS_ONE, NAN = 0, 1, 4, 9, 10, 37


def num(pick):
    return bytes([1, pick])


def raw_num(value):
    import struct
    return bytes([1, 0xFF]) + struct.pack("<d", value)


def text(data):
    return bytes([2, len(data)]) + data


NIL = bytes([0])


def call(procedure, *parameters):
    return bytes([0, procedure, len(parameters)]) + b"".join(parameters)


def printer(data):
    return bytes([1, len(data)]) + data


def at_step(step, what, byte=0):
    return bytes([2, step & 0xFF, step >> 8, what]) + (bytes([byte]) if what % 5 == 4 else b"")


TICK = 0xF0


def idle(ticks):
    return bytes([3, ticks])


def land(byte):
    return bytes([4, byte])


def stall(on):
    return bytes([5, 1 if on else 0])


OPEN = call(INIT, num(ONE), num(FOUR))

SEEDS = {
    "send_and_read": OPEN + call(SEND, text(b"\x1bP1#e12\x1b\\")) + printer(b"OK\x00\xff") + idle(1)
    + call(COUNT) + call(RECV) + call(POLL) + call(RECV) + call(POLL) + call(POLL) + call(DONE),
    "xoff_then_xon": OPEN + printer(b"A\x13B") + idle(0) + call(SEND, text(b"held")) + printer(b"\x11")
    + call(SEND, text(b"goes")) + idle(1) + call(DONE) + call(POLL) + call(POLL),
    "ticks_at_steps": call(TIMEOUT, num(ONE)) + OPEN + at_step(3, TICK) + at_step(40, 2)
    + call(SEND, text(b"x" * 60)) + at_step(2, TICK) + call(RECV) + call(DONE),
    "odd_parameters": call(CHECKSUM, text(b"\x1bPab\x00cd")) + call(CHECKSUM, num(NAN)) + call(CHECKSUM)
    + call(TIMEOUT, num(NAN)) + call(TIMEOUT, raw_num(-2.9)) + call(INIT, text(b"1"), NIL)
    + call(INIT, num(MINUS_ONE), num(FOUR)) + call(DONE, num(ONE)) + call(COUNT, text(b"\x00"))
    + call(POLL, bytes([3, 1])) + call(TIMEOUT, bytes([4, 100, 6, 15])),
    "bytes_during_a_read": OPEN + call(TIMEOUT, num(FOUR)) + at_step(5, 0) + at_step(9, 4, 0x41)
    + call(RECV) + land(0xFF) + call(POLL) + land(0x13) + land(0x11) + call(RECV) + call(DONE),
    "stalled_transmitter": OPEN + call(TIMEOUT, num(FOUR)) + stall(True) + call(SEND, text(b"lost"))
    + stall(False) + call(SEND, text(b"sent")) + call(DONE) + call(INIT, num(2), num(3)) + call(DONE)
    + call(DONE),
    "reopen_with_bytes_waiting": OPEN + printer(b"abc\x13") + idle(0) + call(DONE) + printer(b"late")
    + idle(1) + OPEN + call(COUNT) + call(RECV) + call(SEND, text(b"z")) + call(DONE),
}

out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fuzz_corpus"
out.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (out / f"{name}.bin").write_bytes(data)
