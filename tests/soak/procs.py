"""Child processes for the soak (the real vorn-client and vorn-server), their
logs, and what /proc says about them. The process wrapper itself is the
end-to-end tests' one; this adds parsed log entries and /proc accounting."""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

BIN, CLIENT, SERVER = harness.BIN, harness.CLIENT, harness.SERVER
free_port = harness.free_port
LINE = re.compile(r"^(\S+) (\w+) (.*?)(?: (\{.*\}))?$")
TICK = os.sysconf("SC_CLK_TCK")


def sanitized():
    """True when the executables carry a sanitizer runtime (they run slower)."""
    if os.environ.get("VORN_SANITIZER"):
        return True
    try:
        with open(CLIENT, "rb") as f:
            blob = f.read()
    except OSError:
        return False
    return b"__asan_init" in blob or b"__tsan_init" in blob


def vptr_checked():
    """True when UBSan checks dynamic types: that check probes memory through
    a pipe, fails when the process is out of descriptors and then reports a
    valid object as one with an invalid vptr, aborting the process."""
    try:
        with open(CLIENT, "rb") as f:
            return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()
    except OSError:
        return False


class Entry:
    """One parsed log line: time text, level, message and its fields."""

    def __init__(self, raw):
        self.raw = raw
        m = LINE.match(raw)
        self.time, self.level, self.msg, fields = (m.group(1), m.group(2).lower(), m.group(3), m.group(4)) if m else ("", "", raw, None)
        try:
            self.fields = json.loads(fields) if fields else {}
        except ValueError:
            self.fields = {}


class Proc(harness.Proc):
    def entries(self):
        return [Entry(l) for l in self.lines()]

    def count(self, msg, **fields):
        return sum(1 for e in self.entries() if e.msg == msg and all(e.fields.get(k) == v for k, v in fields.items()))

    def wait_for(self, predicate, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("%s: no %s within %.0f s (status %s); last lines:\n%s\nstderr: %s" % (
            self.name, what, timeout, self.p.poll(), "\n".join(self.lines()[-15:]), self.stderr()[-2000:]))

    def alive(self):
        return self.p.poll() is None

    # What /proc tells about the process.
    def fds(self):
        kinds = {"socket": 0, "pipe": 0, "other": 0}
        d = "/proc/%d/fd" % self.pid
        for n in os.listdir(d):
            try:
                target = os.readlink(os.path.join(d, n))
            except OSError:
                continue
            kind = target.split(":", 1)[0] if ":[" in target else "other"
            kinds[kind if kind in kinds else "other"] += 1
        kinds["total"] = kinds["socket"] + kinds["pipe"] + kinds["other"]
        return kinds

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / TICK  # utime, stime


def connected(proc, tunnel):
    """True when the tunnel's last session event in the log is a login."""
    state = False
    for e in proc.entries():
        if e.fields.get("tunnel") != tunnel:
            continue
        if e.msg == "connected to server":
            state = True
        elif e.msg in ("disconnected from server", "heartbeat timeout", "control read error", "send message failed",
                       "pong error", "fatal error, not reconnecting"):
            state = False
    return state
