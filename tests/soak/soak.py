"""Soak and fault test of vorn-client and vorn-server on 127.0.0.1.

  python3 -m soak --seconds 60      (the short form, run by ctest)
  python3 -m soak --seconds 600     (the long form, `make soak`)

Four tunnels (echo, download, upload, and a second echo) carry random
visits while faults are injected on a schedule: the server SIGKILLed and
restarted, a local service restarted, a server that accepts a login and never
answers, a control connection black-holed by a proxy that stops forwarding.
Afterwards: no visit got a wrong byte, every failed visit failed visibly, the
client's descriptors and memory are back near their baseline and it is idle,
the reconnect waits follow the backoff. Then: stop under load with SIGTERM
and SIGINT, a low descriptor limit and a flood of visitors, and no secret in
any log. Prints the figures as JSON; the exit status tells the verdict.
"""

import argparse
import json
import os
import random
import resource
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import procs
import services
import visits

HERE = os.path.dirname(os.path.abspath(__file__))
TUNNELS = {"echo": services.EchoService, "down": services.DownloadService,
           "up": services.UploadService, "aux": services.EchoService}
KINDS = {"echo": "echo", "down": "download", "up": "upload", "aux": "echo"}
LONG = 300  # from this many seconds on, the black-holed control connection is held until the heartbeat notices
BACKOFF = [1, 2, 4, 8, 16, 30, 30]
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")


def say(text):
    print("[soak %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


class ProxyControl:
    def __init__(self, workdir, listen_port, upstream_port):
        self.err = open(os.path.join(workdir, "proxy.err"), "wb")
        self.p = subprocess.Popen([sys.executable, os.path.join(HERE, "proxy.py"), str(listen_port), str(upstream_port)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True, bufsize=1)
        self.lock = threading.Lock()
        if self.p.stdout.readline().strip() != "ready":
            raise RuntimeError("proxy did not start")

    def __call__(self, *words):
        with self.lock:
            self.p.stdin.write(" ".join(words) + "\n")
            self.p.stdin.flush()
            return self.p.stdout.readline().strip()

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.err.close()


class Load:
    """Worker threads that run random visits until stopped. Pacing keeps the
    bytes moved near `rate` per second: when ahead, visits stay small."""

    def __init__(self, ports, workers, rate, large_max, seed, pause=0.3, avoid=frozenset()):
        self.ports, self.rate, self.large_max, self.pause = ports, rate, large_max, pause
        self.avoid = avoid  # tunnels visited rarely for now: a visit there waits 10 s for nothing
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.visits = []
        self.bytes = 0
        self.started = time.time()
        self.threads = [threading.Thread(target=self.work, args=(random.Random(seed * 1000 + i),), daemon=True)
                        for i in range(workers)]
        for t in self.threads:
            t.start()

    def work(self, rng):
        while not self.stopping.is_set():
            with self.lock:
                ahead = self.bytes > self.rate * (time.time() - self.started + 2)
            ports = {n: p for n, p in self.ports.items() if n not in self.avoid or rng.random() < 0.2}
            v = visits.random_visit(rng, ports, (256 << 10) if ahead else self.large_max)
            with self.lock:
                self.visits.append(v)
                self.bytes += v.sent + v.received
            self.stopping.wait(rng.uniform(0, self.pause))

    def stop(self):
        self.stopping.set()
        deadline = time.time() + 2 * visits.IO_TIMEOUT + 20
        for t in self.threads:
            t.join(max(0.1, deadline - time.time()))
        return [t for t in self.threads if t.is_alive()]


class Soak:
    def __init__(self, args):
        self.args = args
        self.seconds = args.seconds
        self.long = args.seconds >= LONG
        self.slow = procs.sanitized()
        self.dir = tempfile.mkdtemp(prefix="vorn-soak-")
        self.failures = []
        self.figures = {"seconds": self.seconds, "sanitizer": self.slow, "workdir": self.dir, "faults": {}}
        self.windows = []  # (tunnels or None for all, start, end): visits overlapping them may fail
        self.secrets = {n: "soak-%s-%s" % (n, secrets.token_hex(12)) for n in TUNNELS}
        self.services = {n: cls(n) for n, cls in TUNNELS.items()}
        self.bind_port = procs.free_port()
        self.proxy_port = procs.free_port()
        self.visit_ports = {n: procs.free_port() for n in TUNNELS}
        self.all_procs = []
        self.server = None
        self.client = None
        self.proxy = None
        self.frozen = set()
        self.silenced = set()
        self.runs = 0

    # ---- bookkeeping
    def check(self, ok, text):
        if not ok:
            self.failures.append(text)
            say("FAIL: " + text)
        return ok

    def fault(self, name):
        self.figures["faults"][name] = self.figures["faults"].get(name, 0) + 1

    def window(self, tunnels, start, end=float("inf")):
        w = [tunnels, start, end]
        self.windows.append(w)
        return w

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def ports(self):
        return {n: (self.visit_ports[n], KINDS[n]) for n in TUNNELS}

    # ---- processes
    def start_server(self):
        text = 'bind = "127.0.0.1:%d"\n' % self.bind_port
        for n in TUNNELS:
            text += '[%s]\nsecret_key = "%s"\nlisten = "127.0.0.1:%d"\n' % (n, self.secrets[n], self.visit_ports[n])
        path = self.write("server.toml", text)
        self.runs += 1
        self.server = procs.Proc([procs.SERVER, "-c", path], self.dir, "server-%d" % self.runs)
        self.all_procs.append(self.server)
        self.server.wait_for(lambda: self.server.count("vorn server started"), 20, "start line")

    def start_client(self, name, via_proxy=True, nofile=None):
        text = 'server = "127.0.0.1:%d"\n' % (self.proxy_port if via_proxy else self.bind_port)
        for n in TUNNELS:
            text += '[%s]\nsecret_key = "%s"\nport = %d\n' % (n, self.secrets[n], self.services[n].port)
        path = self.write(name + ".toml", text)
        pre = None
        if nofile:
            def pre():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        c = procs.Proc([procs.CLIENT, "-c", path], self.dir, name, preexec_fn=pre)
        self.all_procs.append(c)
        return c

    def wait_connected(self, client, tunnels, timeout):
        client.wait_for(lambda: all(procs.connected(client, t) for t in tunnels), timeout,
                        "login of %s" % ", ".join(sorted(tunnels)))

    def healthy(self):
        return [t for t in TUNNELS if t not in self.frozen and t not in self.silenced]

    # ---- faults
    def restart_service(self, name, down):
        say("fault: restart local service of %s" % name)
        self.fault("local service restarted")
        w = self.window({name}, time.time())
        self.services[name].restart(down)
        w[2] = time.time() + 1

    def kill_server(self, down):
        say("fault: SIGKILL the server, restart after %.0f s" % down)
        self.fault("server SIGKILLed and restarted")
        w = self.window(None, time.time())
        self.server.signal(signal.SIGKILL)
        self.server.p.wait()
        time.sleep(down)
        self.start_server()
        self.wait_connected(self.client, self.healthy(), 60)
        w[2] = time.time() + 1

    def silent_server(self, name, seconds):
        say("fault: a server that accepts %s's login and never answers, %.0f s" % (name, seconds))
        self.fault("server accepting and never answering")
        w = self.window({name}, time.time())
        before = sum(1 for e in self.client.entries()
                     if e.msg == "disconnected from server" and e.fields.get("tunnel") == name
                     and e.fields.get("error", "").startswith("read login resp"))
        self.silenced.add(name)
        self.proxy("silent", name, "on")
        self.proxy("cut", name)
        time.sleep(seconds)
        self.proxy("silent", name, "off")
        self.silenced.discard(name)
        self.wait_connected(self.client, [name], 45)
        w[2] = time.time() + 1
        after = sum(1 for e in self.client.entries()
                    if e.msg == "disconnected from server" and e.fields.get("tunnel") == name
                    and e.fields.get("error", "").startswith("read login resp"))
        self.check(after > before, "a login that is never answered ends in a 'read login resp' failure (%s)" % name)

    def freeze(self, name, until_noticed):
        say("fault: black-hole the control connection of %s%s" % (name, " until the heartbeat notices" if until_noticed else ""))
        self.fault("control connection black-holed")
        before = self.client.count("heartbeat timeout", tunnel=name)
        start = time.time()
        w = self.window({name}, start)
        self.frozen.add(name)
        answer = self.proxy("freeze", name)
        self.check(answer == "ok 1", "proxy froze one control connection of %s (%s)" % (name, answer))
        self.figures["freeze"] = {"tunnel": name, "start": start}
        if not until_noticed:
            return
        try:
            self.client.wait_for(lambda: self.client.count("heartbeat timeout", tunnel=name) > before, 135,
                                 "heartbeat timeout of %s" % name)
            noticed = time.time() - start
        except AssertionError as e:
            noticed = None
            self.check(False, str(e))
        # The route comes back: the server then sees the client's close of the
        # dead connection before the client's next login, 1 s later.
        self.proxy("thaw", name)
        self.frozen.discard(name)
        self.figures["freeze"]["noticed_after_s"] = noticed and round(noticed, 1)
        if noticed is not None:
            # Pings every 30 s, a timeout beyond 90 s checked every 30 s: a
            # route lost right after a pong is noticed 90-120 s after that pong.
            self.check(55 <= noticed <= 125, "black hole noticed after %.1f s, within the heartbeat bound" % noticed)
        self.wait_connected(self.client, [name], 45)
        w[2] = time.time() + 1

    def schedule(self):
        n = self.seconds
        if not self.long:
            f = n / 60.0
            return [(6 * f, lambda: self.restart_service("echo", 1.5)),
                    (12 * f, lambda: self.kill_server(3.5)),
                    (22 * f, lambda: self.silent_server("aux", 14)),
                    (38 * f, lambda: self.restart_service("up", 1.0)),
                    (42 * f, lambda: self.freeze("down", False))]
        f = n / 600.0
        return [(20 * f, lambda: self.restart_service("echo", 2)),
                # down long enough for the whole backoff run 1, 2, 4, 8, 16, 30, 30
                (40 * f, lambda: self.kill_server(65)),
                (max(150 * f, 140), lambda: self.restart_service("down", 1)),
                (max(170 * f, 150), lambda: self.silent_server("aux", 45)),
                (max(230 * f, 200), lambda: self.freeze("down", True)),
                (max(380 * f, 340), lambda: self.kill_server(3)),
                (max(420 * f, 360), lambda: self.restart_service("aux", 2)),
                (max(450 * f, 370), lambda: self.silent_server("aux", 15)),
                (max(500 * f, 400), lambda: self.restart_service("up", 1)),
                (max(530 * f, 410), lambda: self.kill_server(2)),
                (max(560 * f, 440), lambda: self.restart_service("echo", 1))]

    # ---- phases
    def warm_up(self):
        rng = random.Random(7)
        ports = self.ports()
        for i in range(16):
            name = sorted(TUNNELS)[i % 4]
            size = [0, 1000, 300 << 10, 4 << 20][i // 4]
            port, kind = ports[name]
            if kind == "echo":
                v = visits.echo(port, name, size, "half", rng)
            elif kind == "download":
                v = visits.download(port, name, size, i % 2 == 0, rng)
            else:
                v = visits.upload(port, name, size, rng)
            self.check(v.outcome == "ok", "warm-up visit %s %s %d: %s %s" % (name, v.kind, size, v.outcome, v.detail))

    def settle(self, client, base):
        """Waits for the client's sockets to be back at their baseline."""
        try:
            client.wait_for(lambda: client.fds()["socket"] <= base["socket"], 30, "sockets back at the baseline")
        except AssertionError as e:
            self.check(False, str(e).split("\n")[0])
        time.sleep(1)

    def idle_cpu(self, client, seconds=3.0):
        before = client.cpu_seconds()
        time.sleep(seconds)
        return client.cpu_seconds() - before

    def soak(self):
        self.proxy = ProxyControl(self.dir, self.proxy_port, self.bind_port)
        self.start_server()
        self.client = self.start_client("client-1")
        self.wait_connected(self.client, TUNNELS, 30)
        self.warm_up()
        time.sleep(1)
        base_fds, base_rss = self.client.fds(), self.client.rss_kib()
        say("baseline: descriptors %s, RSS %d KiB" % (base_fds, base_rss))

        workers = 3 if self.slow else 5
        rate = (3 if self.slow else 8) << 20
        large = (8 << 20) if self.slow else ((40 << 20) if self.long else (24 << 20))
        load = Load(self.ports(), workers, rate, large, self.args.seed, avoid=self.frozen)
        start = time.time()
        rss_peak = base_rss
        for at, action in self.schedule():
            while time.time() < start + at:
                rss_peak = max(rss_peak, self.client.rss_kib())
                time.sleep(min(1.0, max(0.0, start + at - time.time())))
            action()
        while time.time() < start + self.seconds:
            rss_peak = max(rss_peak, self.client.rss_kib())
            time.sleep(min(1.0, max(0.0, start + self.seconds - time.time())))
        say("load ends; waiting for the last visits")
        stuck = load.stop()
        self.check(not stuck, "%d visitor threads still running after the load" % len(stuck))
        self.check(self.client.alive(), "client alive after the soak")
        self.judge_visits(load.visits, "soak")

        self.settle(self.client, base_fds)
        after_fds, after_rss = self.client.fds(), self.client.rss_kib()
        cpu = self.idle_cpu(self.client)
        self.figures["client"] = {"baseline_fds": base_fds, "after_fds": after_fds, "baseline_rss_kib": base_rss,
                                  "peak_rss_kib": rss_peak, "after_rss_kib": after_rss, "idle_cpu_s_over_3s": cpu}
        say("after load: descriptors %s, RSS %d KiB (peak %d), CPU %.2f s in 3 s idle" % (after_fds, after_rss, rss_peak, cpu))
        self.check(after_fds["socket"] <= base_fds["socket"], "sockets back at the baseline (%s vs %s)" % (after_fds, base_fds))
        # Idle pipes of the splice pool (at most 32 pipes, 64 descriptors) may stay.
        self.check(after_fds["total"] <= base_fds["total"] + 64 + 2, "descriptors near the baseline (%s vs %s)" % (after_fds, base_fds))
        if not self.slow:  # sanitizers hold freed memory in quarantine
            self.check(after_rss <= base_rss + 24 * 1024, "RSS near the baseline (%d KiB vs %d KiB)" % (after_rss, base_rss))
        self.check(cpu <= (0.3 if self.slow else 0.1), "client idle after the load (%.2f s CPU in 3 s)" % cpu)
        if not self.long:
            self.check_freeze_isolation(load.visits)

    def judge_visits(self, vs, phase):
        by = {}
        for v in vs:
            by[v.outcome] = by.get(v.outcome, 0) + 1
        moved = sum(v.sent + v.received for v in vs)
        failed_by = {}
        for v in vs:
            if v.outcome == "failed":
                failed_by[v.tunnel] = failed_by.get(v.tunnel, 0) + 1
        self.figures.setdefault("visits", {})[phase] = dict(by, total=len(vs), bytes=moved, failed_by_tunnel=failed_by)
        say("%s visits: %s, %.1f MiB moved" % (phase, by, moved / 1048576))
        for v in vs:
            if v.outcome == "corrupt":
                self.check(False, "%s visit %s %s %d bytes got wrong bytes: %s" % (phase, v.tunnel, v.kind, v.size, v.detail))
            if v.outcome == "hung":
                self.check(False, "%s visit %s %s %d bytes hung without failing visibly: %s" % (phase, v.tunnel, v.kind, v.size, v.detail))
        if phase != "soak":
            return
        self.check(by.get("ok", 0) >= (20 if self.slow else 50), "enough visits completed (%d)" % by.get("ok", 0))
        unexplained = [v for v in vs if v.outcome == "failed" and not any(
            (w[0] is None or v.tunnel in w[0]) and v.start <= w[2] and v.end >= w[1] for w in self.windows)]
        self.figures["visits"]["unexplained_failures"] = len(unexplained)
        for v in unexplained[:10]:
            self.check(False, "visit %s %s %d bytes failed outside every fault: %s" % (v.tunnel, v.kind, v.size, v.detail))

    def check_freeze_isolation(self, vs):
        frz = self.figures.get("freeze")
        if not frz:
            return
        start = frz["start"] + 0.5
        others = [v for v in vs if v.tunnel != "down" and v.start >= start
                  and not any(v.tunnel in (w[0] or {v.tunnel}) and v.start <= w[2] and v.end >= w[1]
                              for w in self.windows if w[0] != {"down"})]
        ok = sum(1 for v in others if v.outcome == "ok")
        bad = [v for v in others if v.outcome == "failed"]
        self.figures["freeze"]["other_tunnels_ok"] = ok
        self.check(ok >= 3 and not bad, "other tunnels keep working while down's control connection is frozen (%d ok, %d failed)" % (ok, len(bad)))

    def stop_under_load(self, client, first, second):
        load = Load(self.ports(), 4, 20 << 20, 8 << 20, self.args.seed + 99, pause=0.05)
        time.sleep(2.5)
        t0 = time.time()
        client.signal(first)
        try:
            client.signal(second)  # arrives while the stop is under way
        except ProcessLookupError:
            pass
        try:
            rc = client.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        took = time.time() - t0
        load.stop()
        self.judge_visits(load.visits, "stop-%s" % first.name)
        lines = client.lines()
        name = "%s+%s" % (first.name, second.name)
        self.figures.setdefault("stop", {})[name] = {"seconds": round(took, 3), "status": rc}
        say("stop with %s during load: status %s after %.3f s" % (name, rc, took))
        self.check(rc == 0, "%s during load: exit status 0 (got %s)" % (name, rc))
        self.check(took <= 1.0, "%s during load: client ended within 1 s (%.3f s)" % (name, took))
        self.check(bool(lines) and lines[-1].endswith(" vorn client stopped"), "%s: last line is the stop line (%r)" % (name, lines[-1:]))
        self.check(sum("vorn client stopped" in l for l in lines) == 1, "%s: one stop line" % name)

    def stops(self):
        say("stop under load: SIGTERM, then SIGINT during the stop%s" % ("" if self.long else " (down's control connection still frozen)"))
        self.stop_under_load(self.client, signal.SIGTERM, signal.SIGINT)
        self.proxy("thaw", "down")
        self.frozen.discard("down")
        time.sleep(0.5)
        self.client = self.start_client("client-2")
        self.wait_connected(self.client, TUNNELS, 30)
        say("stop under load: SIGINT, then SIGTERM during the stop")
        self.stop_under_load(self.client, signal.SIGINT, signal.SIGTERM)

    def descriptor_limit(self):
        if procs.vptr_checked():
            # UBSan's vptr check aborts a process that is out of descriptors
            # with a false "invalid vptr" report, whatever the program does.
            say("descriptor limit: skipped, UBSan's vptr check cannot run out of descriptors")
            self.figures["descriptor_limit"] = "skipped: UBSan vptr check needs a free descriptor"
            return
        say("descriptor limit 64 and a flood of visitors")
        c = self.start_client("client-limited", via_proxy=False, nofile=64)
        self.wait_connected(c, TUNNELS, 30)
        time.sleep(0.5)
        base = c.fds()
        port = self.visit_ports["echo"]
        socks, outcomes = [], {"echoed": 0, "closed": 0, "wrong": 0, "refused": 0}
        for _ in range(120):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=20)
                s.sendall(b"x" * 100)
                socks.append(s)
            except OSError:
                outcomes["refused"] += 1
        for s in socks:  # each is echoed, or closed by the server when no work connection comes
            got = b""
            try:
                while len(got) < 100:
                    data = s.recv(100 - len(got))
                    if not data:
                        break
                    got += data
            except OSError:
                pass
            outcomes["echoed" if got == b"x" * 100 else "closed" if b"x" * len(got) == got else "wrong"] += 1
        emfile = [l for l in c.lines() if "Too many open files" in l]
        during = c.fds()
        for s in socks:
            s.close()
        alive = c.alive()
        self.check(alive, "client survives the flood under a limit of 64 descriptors")
        self.check(outcomes["wrong"] == 0, "flood visitors got no wrong bytes")
        self.check(bool(emfile), "the client logs 'Too many open files' when it runs out of descriptors")
        msgs = sorted({procs.Entry(l).msg for l in emfile})
        self.figures["descriptor_limit"] = dict(outcomes, emfile_lines=len(emfile), messages=msgs, baseline_fds=base, fds_during=during)
        say("flood: %s; %d lines with 'Too many open files' (%s)" % (outcomes, len(emfile), ", ".join(msgs)))
        if not alive:
            return
        self.settle(c, base)
        after = c.fds()
        self.figures["descriptor_limit"]["fds_after"] = after
        self.check(after["socket"] <= base["socket"] and after["total"] <= base["total"] + 64,
                   "descriptors back after the flood (%s vs %s)" % (after, base))
        rng = random.Random(3)
        for name in TUNNELS:
            p, kind = self.ports()[name]
            v = (visits.echo(p, name, 1 << 20, "half", rng) if kind == "echo" else
                 visits.download(p, name, 1 << 20, True, rng) if kind == "download" else visits.upload(p, name, 1 << 20, rng))
            self.check(v.outcome == "ok", "visit through %s after the flood: %s %s" % (name, v.outcome, v.detail))
        cpu = self.idle_cpu(c)
        self.figures["descriptor_limit"]["idle_cpu_s_over_3s"] = cpu
        self.check(cpu <= (0.3 if self.slow else 0.1), "client idle after the flood (%.2f s CPU in 3 s)" % cpu)
        c.signal(signal.SIGTERM)
        try:
            rc = c.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        self.check(rc == 0, "limited client stops with status 0 (got %s)" % rc)

    def logs(self):
        clients = [p for p in self.all_procs if p.name.startswith("client")]
        sequences = {}
        for c in clients:
            prev, err = {}, {}
            for e in c.entries():
                t = e.fields.get("tunnel")
                if e.msg == "disconnected from server":
                    err[t] = e.fields.get("error")
                elif e.msg == "reconnecting":
                    b = e.fields.get("backoff")
                    want = 1 if t not in prev or err.get(t) == "session closed" else min(prev[t] * 2, 30)
                    self.check(b == want, "%s %s: reconnecting after %r waits %s s, expected %s s" % (c.name, t, err.get(t), b, want))
                    prev[t] = b
                    sequences.setdefault("%s/%s" % (c.name, t), []).append(b)
        self.figures["backoff"] = {k: v for k, v in sequences.items()}
        runs = [v for v in sequences.values()]
        want = BACKOFF if self.long else BACKOFF[:2]
        self.check("soak" not in self.args.phases or any(any(seq[i:i + len(want)] == want for i in range(len(seq))) for seq in runs),
                   "a run of backoffs %s appears" % want)
        leaked = []
        for p in self.all_procs:
            for line in p.lines() + p.stderr().splitlines():
                for s in self.secrets.values():
                    if s in line:
                        leaked.append("%s: %s" % (p.name, line))
        self.check(not leaked, "no secret key in any log line (%s)" % leaked[:3])
        reports = [(p.name, l) for p in self.all_procs for l in p.stderr().splitlines() if any(m in l for m in SANITIZER_MARKS)]
        self.check(not reports, "no sanitizer report (%s)" % reports[:3])
        self.figures["log_lines"] = {p.name: len(p.lines()) for p in self.all_procs}

    def run(self):
        phases = self.args.phases.split(",")
        try:
            if "soak" in phases:
                self.soak()
            if "stop" in phases:
                if self.client is None:
                    self.proxy = ProxyControl(self.dir, self.proxy_port, self.bind_port)
                    self.start_server()
                    self.client = self.start_client("client-1")
                    self.wait_connected(self.client, TUNNELS, 30)
                self.stops()
            if "limit" in phases:
                if self.server is None:
                    self.start_server()
                self.descriptor_limit()
            self.server.signal(signal.SIGTERM)
            try:
                rc = self.server.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                rc = None
            self.check(rc == 0, "server stops with status 0 (got %s)" % rc)
        except AssertionError as e:
            self.check(False, str(e))
        finally:
            for p in self.all_procs:
                p.stop()
            if self.proxy:
                self.figures["proxy"] = json.loads(self.proxy("stats") or "{}") if self.proxy.p.poll() is None else {}
                self.proxy.stop()
            for s in self.services.values():
                s.close()
        self.logs()
        self.figures["service_errors"] = {n: s.errors for n, s in self.services.items()}
        self.check(not any(s.errors for s in self.services.values()), "services saw no wrong trailer bytes")
        self.figures["failures"] = self.failures
        return not self.failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--report", help="write the figures as JSON to this file")
    ap.add_argument("--phases", default="soak,stop,limit",
                    help="comma-separated subset of soak (load and faults), stop (stop under load), limit (descriptor limit)")
    args = ap.parse_args()
    for exe in (procs.CLIENT, procs.SERVER):
        if not os.access(exe, os.X_OK):
            print("missing executable %s (set VORN_BIN_DIR)" % exe, file=sys.stderr)
            return 2
    soak = Soak(args)
    say("seed %d, %s form, %d s, binaries in %s%s" % (args.seed, "long" if soak.long else "short", args.seconds,
                                                       procs.BIN, " (sanitizer)" if soak.slow else ""))
    ok = soak.run()
    text = json.dumps(soak.figures, indent=2, default=str)
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text + "\n")
    say("PASS" if ok else "FAIL: %d problem(s)" % len(soak.failures))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
