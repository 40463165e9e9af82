"""Visitors: one function per kind of visit, each returning a Visit record.

Outcomes:
  ok       every byte arrived, in order, and the checksums match.
  aborted  the visitor cut the visit itself (reset); what arrived before was
           checked and was a correct prefix.
  failed   the visit ended early by a connection refused, closed or reset,
           with what arrived being a correct prefix: a visible failure.
  hung     nothing happened for the socket time-out: an invisible failure.
  corrupt  a byte arrived that differs from what was sent: never allowed.
"""

import dataclasses
import hashlib
import random
import socket
import struct
import threading
import time

import pattern
import services

IO_TIMEOUT = 45  # longer than every wait of the server (10 s) and the client


@dataclasses.dataclass
class Visit:
    tunnel: str
    kind: str
    size: int
    start: float = 0.0
    end: float = 0.0
    outcome: str = "ok"
    detail: str = ""
    sent: int = 0
    received: int = 0


class _Sender(threading.Thread):
    """Sends a stream, then optionally half-closes; keeps any error."""

    def __init__(self, s, seed, size, prefix=b"", half_close=True, stall=None):
        super().__init__(daemon=True)
        self.s, self.seed, self.size, self.prefix = s, seed, size, prefix
        self.half_close, self.stall = half_close, stall
        self.sent = 0
        self.error = None

    def run(self):
        try:
            if self.prefix:
                self.s.sendall(self.prefix)
            for chunk in pattern.chunks(self.seed, self.size, 1 << 18):
                if self.stall and self.sent >= self.stall[0]:
                    time.sleep(self.stall[1])
                    self.stall = None
                self.s.sendall(chunk)
                self.sent += len(chunk)
            if self.half_close:
                self.s.shutdown(socket.SHUT_WR)
        except OSError as e:
            self.error = e


def _fail_kind(e):
    if isinstance(e, socket.timeout):
        return "hung"
    return "failed"


def _classify(v, checker, err=None, expect_eof=True):
    v.received = checker.pos
    if checker.corrupt:
        v.outcome, v.detail = "corrupt", "byte %d differs" % checker.corrupt_at
    elif err is not None:
        v.outcome, v.detail = _fail_kind(err), type(err).__name__ + ": " + str(err)
    elif checker.pos < checker.size:
        v.outcome, v.detail = "failed", "closed after %d of %d bytes" % (checker.pos, checker.size)
    elif not checker.complete():
        v.outcome, v.detail = "corrupt", "checksum differs"
    else:
        v.outcome = "ok"


def _connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    return s


def _reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    try:
        s.shutdown(socket.SHUT_RDWR)  # wakes our own sender
    except OSError:
        pass


def echo(port, tunnel, size, mode, rng):
    """mode: half (send, half-close, read to EOF), first (read the echo, then
    close before the service), stall (reader pauses mid-way), idle (sits
    silent before sending), reset (RST after part of the echo)."""
    v = Visit(tunnel, "echo-" + mode, size, start=time.time())
    seed = rng.getrandbits(31)
    checker = pattern.Checker(seed, size)
    sender = None
    err = None
    try:
        s = _connect(port)
    except OSError as e:
        v.outcome, v.detail, v.end = "failed", "connect: %s" % e, time.time()
        return v
    try:
        if mode == "idle":
            time.sleep(rng.uniform(1.0, 3.0))
        sender = _Sender(s, seed, size, half_close=(mode != "first"),
                         stall=(size // 2, rng.uniform(0.5, 2.0)) if mode == "stall" and rng.random() < 0.5 else None)
        sender.start()
        cut = rng.randint(0, size) if mode == "reset" else None
        read_stall = size // 3 if mode == "stall" else None
        while True:
            if mode == "first" and checker.pos >= size:
                break
            if cut is not None and checker.pos >= cut:
                _reset(s)
                v.outcome, v.detail = "aborted", "reset after %d bytes" % checker.pos
                break
            if read_stall is not None and checker.pos >= read_stall:
                time.sleep(rng.uniform(1.0, 4.0))
                read_stall = None
            data = s.recv(1 << 18)
            if not data:
                break
            checker.feed(data)
    except OSError as e:
        err = e
    finally:
        if sender is not None:
            if v.outcome == "aborted" or err is not None:
                _reset(s)
            sender.join(IO_TIMEOUT + 5)
            v.sent = sender.sent
        s.close()
    v.end = time.time()
    if sender is not None and sender.is_alive():
        v.outcome, v.detail = "hung", "sender blocked for %d s" % IO_TIMEOUT
        return v
    if v.outcome == "aborted":
        v.received = checker.pos
        if checker.corrupt:
            v.outcome, v.detail = "corrupt", "byte %d differs" % checker.corrupt_at
        return v
    if err is None and sender is not None and sender.error is not None and checker.pos < size:
        err = sender.error
    _classify(v, checker, err)
    return v


def download(port, tunnel, size, half, rng):
    v = Visit(tunnel, "download-" + ("half" if half else "closefirst"), size, start=time.time())
    seed = rng.getrandbits(31)
    checker = pattern.Checker(seed, size)
    err = None
    try:
        with _connect(port) as s:
            s.sendall(struct.pack(">IQB", seed, size, 1 if half else 0))
            stall = rng.randint(0, size) if rng.random() < 0.15 else None
            while True:
                if stall is not None and checker.pos >= stall:
                    time.sleep(rng.uniform(0.5, 3.0))
                    stall = None
                data = s.recv(1 << 18)
                if not data:
                    break
                checker.feed(data)
            if half and checker.pos == size:
                s.sendall(services.TRAILER)
                s.shutdown(socket.SHUT_WR)
                if s.recv(64):
                    err = OSError("data after the service's EOF")
    except OSError as e:
        err = e
    v.end = time.time()
    _classify(v, checker, err)
    return v


def upload(port, tunnel, size, rng):
    v = Visit(tunnel, "upload", size, start=time.time())
    seed = rng.getrandbits(31)
    try:
        s = _connect(port)
    except OSError as e:
        v.outcome, v.detail, v.end = "failed", "connect: %s" % e, time.time()
        return v
    reply = b""
    err = None
    sender = _Sender(s, seed, size, prefix=struct.pack(">Q", size),
                     stall=(rng.randint(0, size), rng.uniform(0.5, 2.0)) if rng.random() < 0.15 else None)
    try:
        sender.start()
        while True:
            data = s.recv(64)
            if not data:
                break
            reply += data
    except OSError as e:
        err = e
    finally:
        if err is not None:
            _reset(s)
        sender.join(IO_TIMEOUT + 5)
        s.close()
    v.end = time.time()
    v.sent = sender.sent
    if err is not None:
        v.outcome, v.detail = _fail_kind(err), type(err).__name__ + ": " + str(err)
    elif len(reply) == 0:
        v.outcome, v.detail = "failed", "closed without an answer after sending %d bytes" % sender.sent
    elif len(reply) != 40:
        v.outcome, v.detail = "corrupt", "answer of %d bytes" % len(reply)
    else:
        count = struct.unpack(">Q", reply[:8])[0]
        if count > size:
            v.outcome, v.detail = "corrupt", "service got %d of %d bytes" % (count, size)
        elif count < size:
            # The service saw an early EOF (the relay was cut); its answer can
            # only reach us if our side is still open, which is a visible
            # failure as long as the count tells it.
            v.outcome, v.detail = "failed", "service got %d of %d bytes" % (count, size)
        elif reply[8:] != pattern.digest(seed, size):
            v.outcome, v.detail = "corrupt", "checksum differs"
        else:
            v.outcome = "ok"
    v.received = len(reply)
    return v


def pick_size(rng, large_max):
    """0 bytes to large_max: mostly small, some large."""
    r = rng.random()
    if r < 0.08:
        return 0
    if r < 0.40:
        lo, hi = 1, 4 << 10
    elif r < 0.72:
        lo, hi = 4 << 10, 512 << 10
    elif r < 0.93:
        lo, hi = 512 << 10, 4 << 20
    else:
        lo, hi = 4 << 20, large_max
    hi = min(hi, large_max)
    return rng.randint(min(lo, hi), hi)


def random_visit(rng, tunnels, large_max):
    """tunnels: name -> (visitor port, service kind). Picks a tunnel, a kind
    and a size and runs the visit."""
    name = rng.choice(sorted(tunnels))
    port, kind = tunnels[name]
    size = pick_size(rng, large_max)
    if kind == "echo":
        mode = rng.choices(["half", "first", "stall", "idle", "reset"], [50, 20, 10, 8, 12])[0]
        if mode in ("stall", "idle"):
            size = min(size, 4 << 20)
        return echo(port, name, size, mode, rng)
    if kind == "download":
        return download(port, name, size, rng.random() < 0.5, rng)
    return upload(port, name, size, rng)
