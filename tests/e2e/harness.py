"""Shared pieces of the end-to-end tests: start the real vorn-client and
vorn-server on 127.0.0.1, local services to tunnel to, and log helpers."""

import hashlib
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("VORN_BIN_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))
CLIENT = os.path.join(BIN, "vorn-client")
SERVER = os.path.join(BIN, "vorn-server")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A child process whose output goes to a file that tests can search."""

    def __init__(self, args, workdir, name, preexec_fn=None):
        self.name = name
        self.log_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self.out = open(self.log_path, "wb")
        self.err = open(self.err_path, "wb")
        self.p = subprocess.Popen(args, cwd=workdir, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                  preexec_fn=preexec_fn)
        self.pid = self.p.pid

    def lines(self):
        with open(self.log_path, "rb") as f:
            return [ANSI.sub("", l) for l in f.read().decode("utf-8", "replace").splitlines()]

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_line(self, needle, timeout=15, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            hits = [l for l in self.lines() if needle in l]
            if len(hits) >= count:
                return hits
            if self.p.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("no %d line(s) with %r in:\n%s\nstderr: %s" % (count, needle, "\n".join(self.lines()), self.stderr()))

    def signal(self, sig):
        self.p.send_signal(sig)

    def wait(self, timeout=10):
        return self.p.wait(timeout=timeout)

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.out.close()
        self.err.close()


class EchoServer:
    """A local service that echoes every byte back, half-closing when its
    peer has finished sending."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _serve(c):
        with c:
            try:
                while True:
                    data = c.recv(1 << 16)
                    if not data:
                        c.shutdown(socket.SHUT_WR)
                        return
                    c.sendall(data)
            except OSError:
                return

    def close(self):
        self.closed = True
        try:  # wakes the accepting thread; a bare close would leave it listening
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def echo_visit(port, payload, timeout=60):
    """Sends payload through 127.0.0.1:port, half-closes, returns the
    SHA-256 of everything that came back."""
    digest = hashlib.sha256()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        def send():
            view = memoryview(payload)
            for i in range(0, len(view), 1 << 20):
                s.sendall(view[i:i + (1 << 20)])
            s.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=send)
        t.start()
        while True:
            data = s.recv(1 << 16)
            if not data:
                break
            digest.update(data)
        t.join()
    return digest.hexdigest()


class TunnelCase(unittest.TestCase):
    """A server, a client with one or more tunnels, and an echo service."""

    SECRET = "e2e-s3cret-Key"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorn-e2e-")
        self.procs = []
        self.echo = EchoServer()
        self.bind_port = free_port()
        self.visit_port = free_port()

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.echo.close()
        for p in self.procs:  # no secret ever reaches a log line
            for line in p.lines() + p.stderr().splitlines():
                self.assertNotIn(self.SECRET, line)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_server(self):
        path = self.write("server.toml", 'bind = "127.0.0.1:%d"\n[web]\nsecret_key = "%s"\nlisten = "127.0.0.1:%d"\n'
                          % (self.bind_port, self.SECRET, self.visit_port))
        p = Proc([SERVER, "-c", path], self.dir, "server")
        self.procs.append(p)
        p.wait_line("vorn server started")
        return p

    def start_client(self, secret=None, local_port=None):
        path = self.write("client.toml", 'server = "127.0.0.1:%d"\n[web]\nsecret_key = "%s"\nport = %d\n'
                          % (self.bind_port, secret or self.SECRET, local_port or self.echo.port))
        p = Proc([CLIENT, "-c", path], self.dir, "client")
        self.procs.append(p)
        return p
