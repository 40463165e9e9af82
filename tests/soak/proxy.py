"""A TCP proxy between vorn-client and vorn-server that can misbehave on
command, per tunnel. It reads the first frame of each connection (type byte,
8-byte big-endian length, JSON body) to learn the tunnel's name and whether
it is a control ("o", Login) or a work connection ("w"), forwards it and then
relays bytes both ways, half-closes and resets included.

Run as a child process: `python3 proxy.py LISTEN_PORT UPSTREAM_PORT`. It
prints "ready" and then takes one command per line on standard input,
answering one line on standard output:

  freeze NAME        stop forwarding, both ways and without closing, on the
                     control connections of NAME that are open now; bytes
                     that arrive are held, as a black-holed route would.
  thaw NAME          forward again (held bytes, EOF and resets included).
  cut NAME           reset both sides of NAME's open control connections.
  silent NAME on|off new logins of NAME are accepted and read, and never
                     forwarded nor answered.
  stats              counts as JSON.
"""

import json
import socket
import struct
import sys
import threading

LINGER0 = struct.pack("ii", 1, 0)


class Pair:
    def __init__(self, client, name, kind):
        self.client = client
        self.upstream = None
        self.name = name
        self.kind = kind
        self.thawed = threading.Event()
        self.thawed.set()
        self.lock = threading.Lock()
        self.open_dirs = 2
        self.aborted = False

    def abort(self):
        with self.lock:
            self.aborted = True
        for s in (self.client, self.upstream):
            if s is None:
                continue
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER0)
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thawed.set()

    def dir_done(self):
        with self.lock:
            self.open_dirs -= 1
            last = self.open_dirs == 0
        if last:
            self.client.close()
            self.upstream.close()


class Proxy:
    def __init__(self, listen_port, upstream_port):
        self.upstream_port = upstream_port
        self.lock = threading.Lock()
        self.pairs = set()
        self.silent = set()
        self.stats = {"accepted": 0, "control": 0, "work": 0, "silenced": 0, "upstream_refused": 0, "bytes": 0}
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", listen_port))
        self.sock.listen(512)

    def count(self, key, n=1):
        with self.lock:
            self.stats[key] += n

    def serve(self):
        while True:
            c, _ = self.sock.accept()
            self.count("accepted")
            threading.Thread(target=self.handshake, args=(c,), daemon=True).start()

    def handshake(self, c):
        try:
            c.settimeout(30)
            head = b""
            while len(head) < 9:
                data = c.recv(9 - len(head))
                if not data:
                    c.close()
                    return
                head += data
            length = struct.unpack(">q", head[1:9])[0]
            if not 0 <= length <= 10240:
                c.close()
                return
            body = b""
            while len(body) < length:
                data = c.recv(length - len(body))
                if not data:
                    c.close()
                    return
                body += data
            c.settimeout(None)
        except OSError:
            c.close()
            return
        try:
            name = json.loads(body).get("name", "")
        except ValueError:
            name = ""
        kind = chr(head[0])
        self.count("control" if kind == "o" else "work")
        with self.lock:
            silent = kind == "o" and name in self.silent
        if silent:
            self.count("silenced")
            self.swallow(c)
            return
        try:
            up = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
            up.settimeout(None)
            up.sendall(head + body)
        except OSError:
            self.count("upstream_refused")
            c.close()
            return
        p = Pair(c, name, kind)
        p.upstream = up
        with self.lock:
            self.pairs.add(p)
        threading.Thread(target=self.pump, args=(p, c, up), daemon=True).start()
        threading.Thread(target=self.pump, args=(p, up, c), daemon=True).start()

    @staticmethod
    def swallow(c):
        with c:
            try:
                while c.recv(1 << 16):
                    pass
            except OSError:
                pass

    def pump(self, p, src, dst):
        try:
            while True:
                p.thawed.wait()
                try:
                    data = src.recv(1 << 18)
                except OSError:
                    p.abort()
                    return
                p.thawed.wait()  # bytes that came in during a freeze wait here
                if p.aborted:
                    return
                if not data:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                try:
                    dst.sendall(data)
                except OSError:
                    p.abort()
                    return
                self.count("bytes", len(data))
        finally:
            p.dir_done()
            with self.lock:
                if p.open_dirs == 0:
                    self.pairs.discard(p)

    def controls(self, name):
        with self.lock:
            return [p for p in self.pairs if p.kind == "o" and p.name == name]

    def command(self, words):
        if words[0] == "freeze":
            ps = self.controls(words[1])
            for p in ps:
                p.thawed.clear()
            return "ok %d" % len(ps)
        if words[0] == "thaw":
            with self.lock:
                ps = [p for p in self.pairs if p.name == words[1]]
            for p in ps:
                p.thawed.set()
            return "ok %d" % len(ps)
        if words[0] == "cut":
            ps = self.controls(words[1])
            for p in ps:
                p.abort()
            return "ok %d" % len(ps)
        if words[0] == "silent":
            with self.lock:
                if words[2] == "on":
                    self.silent.add(words[1])
                else:
                    self.silent.discard(words[1])
            return "ok"
        if words[0] == "stats":
            with self.lock:
                return json.dumps(dict(self.stats, open=len(self.pairs)))
        return "error unknown command"


def main():
    proxy = Proxy(int(sys.argv[1]), int(sys.argv[2]))
    threading.Thread(target=proxy.serve, daemon=True).start()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words:
            print(proxy.command(words), flush=True)


if __name__ == "__main__":
    main()
