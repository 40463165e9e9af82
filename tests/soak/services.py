"""Local services behind the tunnels. Each can be restarted: its listener
and every open connection are closed, and it listens again on the same port
after a pause, as a restarted daemon would.

  EchoService      echoes every byte; half-closes after the visitor's EOF.
  DownloadService  reads a 13-byte request (seed u32, size u64, flags u8) and
                   sends that stream; flag 1: half-close, wait for the
                   visitor's b"thanks" and EOF; else close at once (the
                   service closes first).
  UploadService    reads size u64 and then bytes until EOF; answers with the
                   count (u64) and SHA-256 of the bytes after the header.
"""

import hashlib
import socket
import struct
import threading
import time

import pattern

TRAILER = b"thanks"


def _recv_exact(c, n):
    buf = b""
    while len(buf) < n:
        data = c.recv(n - len(buf))
        if not data:
            return None
        buf += data
    return buf


class Service:
    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.conns = set()
        self.served = 0
        self.errors = 0  # protocol faults seen by the service (bad trailer)
        self.sock = None
        self.port = 0
        self.listen()

    def listen(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(512)
        self.port = s.getsockname()[1]
        self.sock = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, s):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            c.settimeout(120)
            with self.lock:
                self.conns.add(c)
                self.served += 1
            threading.Thread(target=self._run, args=(c,), daemon=True).start()

    def _run(self, c):
        try:
            self.serve(c)
        except OSError:
            pass
        finally:
            with self.lock:
                self.conns.discard(c)
            c.close()

    def active(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        try:  # wakes the accepting thread; a bare close would leave it listening
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def restart(self, down_seconds):
        self.close()
        time.sleep(down_seconds)
        for _ in range(50):  # the port is ours; a lingering socket may hold it briefly
            try:
                self.listen()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("service %s could not listen again on %d" % (self.name, self.port))


class EchoService(Service):
    def serve(self, c):
        while True:
            data = c.recv(1 << 18)
            if not data:
                c.shutdown(socket.SHUT_WR)
                return
            c.sendall(data)


class DownloadService(Service):
    def serve(self, c):
        head = _recv_exact(c, 13)
        if head is None:
            return
        seed, size, flags = struct.unpack(">IQB", head)
        for chunk in pattern.chunks(seed, size):
            c.sendall(chunk)
        if flags & 1:
            c.shutdown(socket.SHUT_WR)
            rest = b""
            while len(rest) <= len(TRAILER):
                data = c.recv(64)
                if not data:
                    break
                rest += data
            if rest != TRAILER:
                # A visitor cut short by a fault sends nothing; only wrong
                # bytes count as a fault of the relay.
                if rest and not TRAILER.startswith(rest):
                    with self.lock:
                        self.errors += 1


class UploadService(Service):
    def serve(self, c):
        head = _recv_exact(c, 8)
        if head is None:
            return
        h = hashlib.sha256()
        count = 0
        while True:
            data = c.recv(1 << 18)
            if not data:
                break
            h.update(data)
            count += len(data)
        c.sendall(struct.pack(">Q", count) + h.digest())
