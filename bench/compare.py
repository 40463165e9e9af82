#!/usr/bin/env python3
"""Side-by-side benchmark of the ways to reach a local TCP service on this
machine: direct, through vorn, through two chained socat relays and through
OpenSSH remote forwarding. Everything listens on 127.0.0.1; every wait has a
deadline. Called by bench/run, which installs the tools and builds loadgen.

Writes results.json, table.txt, table.md, plot.dat and benchmarks.png into
--out and prints the table.
"""

import argparse
import json
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
PATHS = ["direct", "vorn", "socat2", "ssh-R"]


def log(*a):
    print("[bench]", *a, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)


def wait_file(path, needle, count=1, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(path, "rb") as f:
                if f.read().decode("utf-8", "replace").count(needle) >= count:
                    return
        except OSError:
            pass
        time.sleep(0.05)
    try:
        with open(path, "rb") as f:
            tail = f.read().decode("utf-8", "replace").splitlines()[-5:]
    except OSError as e:
        tail = [str(e)]
    raise RuntimeError("no %d x %r in %s; it ends: %s" % (count, needle, path, " | ".join(tail)))


# ---- /proc accounting --------------------------------------------------------

def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                s = f.read()
        except OSError:
            continue
        ppid = int(s[s.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    return kids


def tree(pids):
    kids = children_map()
    out, todo = [], list(pids)
    while todo and len(out) < 100000:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_of(pid, with_children=True):
    try:
        with open("/proc/%d/stat" % pid) as f:
            s = f.read()
    except OSError:
        return 0.0
    v = s[s.rfind(")") + 2:].split()
    ticks = int(v[11]) + int(v[12])  # utime, stime
    if with_children:
        ticks += int(v[13]) + int(v[14])  # reaped children: socat's forks, sshd's sessions
    return ticks / CLK_TCK


def cpu_tree(pids):
    return sum(cpu_of(p) for p in tree(pids))


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def mem_tree_kib(pids):
    """Resident memory of a relay: VmRSS for one process, the sum of
    proportional set sizes for a tree of forks (their shared pages counted
    once)."""
    t = tree(pids)
    if len(t) == 1:
        return status_kib(t[0], "VmRSS")
    return sum(pss_kib(p) for p in t)


def fd_kinds(pids):
    socks = pipes = other = 0
    for p in tree(pids):
        d = "/proc/%d/fd" % p
        try:
            names = os.listdir(d)
        except OSError:
            continue
        for n in names:
            try:
                t = os.readlink(os.path.join(d, n))
            except OSError:
                continue
            if t.startswith("socket:"):
                socks += 1
            elif t.startswith("pipe:"):
                pipes += 1
            else:
                other += 1
    return {"sockets": socks, "pipes": pipes, "other": other}


def sockstat():
    """TCP sockets in use and the kernel's TCP buffer memory (KiB)."""
    out = {}
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                v = line.split()[1:]
                d = dict(zip(v[::2], (int(x) for x in v[1::2])))
                out["tcp_inuse"] = d.get("inuse", 0)
                out["tcp_mem_kib"] = d.get("mem", 0) * PAGE // 1024
    return out


def slab_kib(names):
    """Kernel slab memory of the given caches (KiB), from /proc/slabinfo when readable."""
    total = 0
    try:
        with open("/proc/slabinfo") as f:
            for line in f:
                v = line.split()
                if v and v[0] in names:
                    total += int(v[2]) * int(v[3]) // 1024  # num_objs * objsize
    except (OSError, ValueError, IndexError):
        return None
    return total


# ---- processes ---------------------------------------------------------------

class Procs:
    def __init__(self, workdir):
        self.workdir = workdir
        self.ps = []

    def start(self, name, args, stdin=subprocess.DEVNULL):
        out = open(os.path.join(self.workdir, name + ".log"), "wb")
        p = subprocess.Popen(args, cwd=self.workdir, stdout=out, stderr=subprocess.STDOUT, stdin=stdin,
                             start_new_session=True)
        p.log_path = out.name
        self.ps.append((p, out))
        return p

    def stop_all(self):
        for p, _ in reversed(self.ps):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)  # our own session: socat's forks, sshd's sessions
                except OSError:
                    pass
        deadline = time.time() + 5
        for p, out in reversed(self.ps):
            try:
                p.wait(timeout=max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
                p.wait(timeout=5)
            out.close()
        self.ps = []


class Path:
    """A way from a visitor to the two local services (iperf3 and echo).
    ports: where visitors connect; groups: name -> root pids of the relaying
    processes."""

    def __init__(self, name, procs, services):
        self.name = name
        self.procs = procs
        self.services = services
        self.ports = {}
        self.groups = {}
        self.info = {}

    def start(self):
        # A private iperf3 server per start: a test stalled in a relay leaves
        # iperf3 busy, and a restart of the path must not inherit that.
        port = free_port()
        self.procs.start("iperf3-s", ["iperf3", "-s", "-B", "127.0.0.1", "-p", str(port)])
        wait_port(port)
        self.services = dict(self.services, iperf=port)
        self.relay()

    def restart(self):
        self.procs.stop_all()
        self.start()

    def relay(self):
        pass


class Direct(Path):
    def relay(self):
        self.ports = dict(self.services)


class Vorn(Path):
    SECRET = "bench-secret-0123456789"

    def __init__(self, name, procs, services, bindir):
        super().__init__(name, procs, services)
        self.bindir = bindir

    def relay(self):
        wd = self.procs.workdir
        bind = free_port()
        self.ports = {k: free_port() for k in self.services}
        with open(os.path.join(wd, "vorn-server.toml"), "w") as f:
            f.write('bind = "127.0.0.1:%d"\n' % bind)
            for k, port in self.ports.items():
                f.write('[%s]\nsecret_key = "%s"\nlisten = "127.0.0.1:%d"\n' % (k, self.SECRET, port))
        with open(os.path.join(wd, "vorn-client.toml"), "w") as f:
            f.write('server = "127.0.0.1:%d"\n' % bind)
            for k, port in self.services.items():
                f.write('[%s]\nsecret_key = "%s"\nport = %d\n' % (k, self.SECRET, port))
        s = self.procs.start("vorn-server", [os.path.join(self.bindir, "vorn-server"), "-c", "vorn-server.toml"])
        wait_file(s.log_path, "vorn server started")
        c = self.procs.start("vorn-client", [os.path.join(self.bindir, "vorn-client"), "-c", "vorn-client.toml"])
        wait_file(s.log_path, "client logged in", count=len(self.ports))
        self.groups = {"client": [c.pid], "server": [s.pid]}


class Socat2(Path):
    def relay(self):
        self.ports = {}
        roots = []
        for k, svc in self.services.items():
            a, b = free_port(), free_port()
            for name, lport, dport in (("socat-%s-1" % k, a, b), ("socat-%s-2" % k, b, svc)):
                p = self.procs.start(name, ["socat", "-lf", os.path.join(self.procs.workdir, name + ".err"),
                                            "TCP4-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,backlog=4096" % lport,
                                            "TCP4:127.0.0.1:%d" % dport])
                roots.append(p.pid)
            wait_port(b)
            wait_port(a)
            self.ports[k] = a
        self.groups = {"relays": roots}


class SshR(Path):
    def relay(self):
        wd = self.procs.workdir
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory
        for key in ("host", "user"):
            for ext in ("", ".pub"):
                if os.path.exists(os.path.join(wd, key + ext)):
                    os.remove(os.path.join(wd, key + ext))
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(wd, key)],
                           check=True, timeout=30)
        shutil.copy(os.path.join(wd, "user.pub"), os.path.join(wd, "authorized_keys"))
        port = free_port()
        with open(os.path.join(wd, "sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host\nAuthorizedKeysFile %s/authorized_keys\n"
                    "PidFile %s/sshd.pid\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                    "GatewayPorts no\nMaxStartups 100\nLogLevel ERROR\n" % (port, wd, wd, wd))
        sshd = self.procs.start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(wd, "sshd_config")])
        wait_port(port)
        self.ports = {k: free_port() for k in self.services}
        args = ["ssh", "-v", "-F", "/dev/null", "-N", "-p", str(port), "-i", os.path.join(wd, "user"),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                "-o", "ExitOnForwardFailure=yes"]
        for k, svc in self.services.items():
            args += ["-R", "127.0.0.1:%d:127.0.0.1:%d" % (self.ports[k], svc)]
        ssh = self.procs.start("ssh", args + ["%s@127.0.0.1" % os.environ.get("USER", "root")])
        for p in self.ports.values():
            wait_port(p)
        with open(ssh.log_path, "rb") as f:
            for line in f.read().decode("utf-8", "replace").splitlines():
                if "server->client cipher:" in line:
                    self.info["cipher"] = line.split("cipher:")[1].split()[0]
        self.groups = {"sshd": [sshd.pid], "ssh": [ssh.pid]}


# ---- measurements ------------------------------------------------------------

def iperf(port, streams, seconds):
    """Gbit/s and bytes received, or None when the transfer stalled."""
    try:
        r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", str(streams), "-t", str(seconds),
                            "-J"], capture_output=True, text=True, timeout=seconds + 20)
        j = json.loads(r.stdout)
    except (subprocess.TimeoutExpired, ValueError):
        return None
    s = j.get("end", {}).get("sum_received")
    if "error" in j or not s or not s.get("bytes"):
        return None
    return s["bits_per_second"] / 1e9, s["bytes"]


def diagnose(path):
    """Logs what a stalled relay looks like: its CPU use and the bytes left
    in its pipes."""
    for g, pids in path.groups.items():
        for p in tree(pids):
            c0 = cpu_of(p, False)
            time.sleep(0.5)
            log("  stalled %s pid %d: %.0f%% CPU, fds %s" % (g, p, 200 * (cpu_of(p, False) - c0), fd_kinds([p])))


def tcp_out_segments():
    """TCP segments sent in this network namespace so far (/proc/net/snmp)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("OutSegs")])


def visits(loadgen, port, conc, seconds, conns=1):
    """(rate, p50 ms, p99 ms, errors, TCP segments per visit)."""
    s0 = tcp_out_segments()
    r = subprocess.run([loadgen, "visits", str(port), str(conc), str(seconds), str(conns)], capture_output=True,
                       text=True, timeout=seconds + 60)
    s1 = tcp_out_segments()
    d = dict(kv.split("=") for kv in r.stdout.split())
    n = max(1, int(d["visits"]))
    return float(d["rate"]), float(d["p50_ms"]), float(d["p99_ms"]), int(d["errors"]), (s1 - s0) / n


def hold(loadgen, port, n, path, procs_dir):
    """Opens n idle relayed visits; returns per-connection memory and descriptor figures."""
    groups = path.groups
    before = {g: mem_tree_kib(p) for g, p in groups.items()}
    fds_before = {g: fd_kinds(p) for g, p in groups.items()}
    ss_before = sockstat()
    slab_before = slab_kib({"TCP", "TCPv6", "sock_inode_cache", "skbuff_head_cache", "kmalloc-4k", "kmalloc-2k"})
    p = subprocess.Popen([loadgen, "hold", str(port), str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, cwd=procs_dir)
    line = p.stdout.readline()
    got = int(line.split()[1]) if line.startswith("ready") else 0
    time.sleep(1.0)  # let the relays settle: idle directions give their pipes back
    out = {"n": n, "open": got}
    if got:
        for g, pids in groups.items():
            after = mem_tree_kib(pids)
            out["mem_kib_per_conn_" + g] = (after - before[g]) / got
            fa = fd_kinds(pids)
            out["fds_per_conn_" + g] = (fa["sockets"] + fa["pipes"] + fa["other"]
                                        - sum(fds_before[g].values())) / got
            out["pipes_" + g] = fa["pipes"]
            out["threads_" + g] = sum(status_kib(x, "Threads") for x in tree(pids))
        ss = sockstat()
        out["kernel_tcp_mem_kib_per_conn"] = (ss["tcp_mem_kib"] - ss_before["tcp_mem_kib"]) / got
        out["tcp_sockets_per_conn"] = (ss["tcp_inuse"] - ss_before["tcp_inuse"]) / got
        slab = slab_kib({"TCP", "TCPv6", "sock_inode_cache", "skbuff_head_cache", "kmalloc-4k", "kmalloc-2k"})
        if slab is not None and slab_before is not None:
            out["kernel_slab_kib_per_conn"] = (slab - slab_before) / got
    try:
        p.stdin.close()
        p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    time.sleep(1.0)
    return out


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def measure_path(path, cfg, loadgen):
    res = {"info": path.info}
    # Bulk throughput and CPU per GiB of the relaying processes.
    res["bulk_stalls"] = 0
    for streams in (1, 4):
        rates, cpu = [], {g: [] for g in path.groups}
        for _ in range(cfg.repeats):
            c0 = {g: cpu_tree(p) for g, p in path.groups.items()}
            got = iperf(path.ports["iperf"], streams, cfg.bulk_seconds)
            if got is None:
                # Stalled: note it, start the path afresh, go on.
                res["bulk_stalls"] += 1
                log("%-7s bulk %d stream(s): STALLED; restarting the path" % (path.name, streams))
                diagnose(path)
                path.restart()
                continue
            gbps, nbytes = got
            time.sleep(0.3)  # forks reaped, their time in the parent's
            c1 = {g: cpu_tree(p) for g, p in path.groups.items()}
            rates.append(gbps)
            for g in path.groups:
                cpu[g].append((c1[g] - c0[g]) / (nbytes / 2**30))
        res["bulk_gbps_%d" % streams] = median(rates)
        res["bulk_gbps_%d_runs" % streams] = rates
        for g in path.groups:
            res["cpu_s_per_gib_%d_%s" % (streams, g)] = median(cpu[g])
        log("%-7s bulk %d stream(s): %s Gbit/s" % (path.name, streams, " ".join("%.2f" % r for r in rates)))
    # Fresh processes for the visits and the footprint: nothing left from
    # the bulk runs.
    path.restart()
    # Short visits.
    for conc in (1, 32):
        runs = [visits(loadgen, path.ports["echo"], conc, cfg.visit_seconds) for _ in range(cfg.repeats)]
        res["visits_%d" % conc] = median([r[0] for r in runs])
        res["p50_ms_%d" % conc] = median([r[1] for r in runs])
        res["p99_ms_%d" % conc] = median([r[2] for r in runs])
        res["visit_errors_%d" % conc] = sum(r[3] for r in runs)
        res["segments_per_visit_%d" % conc] = median([r[4] for r in runs])
        log("%-7s visits c=%d: %s" % (path.name, conc,
                                      " ".join("%.0f/s p50 %.3f p99 %.3f err %d segs %.1f" % r for r in runs)))
        if path.name == "direct":
            # What the kernel alone allows a design that needs three TCP
            # connections per visit (vorn and socat2 do): three direct
            # visits in a row, timed as one.
            runs = [visits(loadgen, path.ports["echo"], conc, cfg.visit_seconds, conns=3) for _ in range(cfg.repeats)]
            res["floor3_visits_%d" % conc] = median([r[0] for r in runs])
            res["floor3_p50_ms_%d" % conc] = median([r[1] for r in runs])
            res["floor3_p99_ms_%d" % conc] = median([r[2] for r in runs])
            log("%-7s visits c=%d, 3 connections each: %s" % (
                path.name, conc, " ".join("%.0f/s p50 %.3f p99 %.3f err %d segs %.1f" % r for r in runs)))
    # Idle relayed connections.
    res["idle"] = {}
    for n in cfg.idle_sizes(path.name):
        h = hold(loadgen, path.ports["echo"], n, path, path.procs.workdir)
        res["idle"][str(n)] = h
        log("%-7s idle %d: %s" % (path.name, n, json.dumps(h)))
    return res


def idle_tunnels(cfg, bindir, workdir, echo_port):
    """One client with cfg.tunnels tunnels logged in, left idle."""
    wd = os.path.join(workdir, "tunnels")
    os.makedirs(wd)
    procs = Procs(wd)
    try:
        bind = free_port()
        with open(os.path.join(wd, "server.toml"), "w") as f:
            f.write('bind = "127.0.0.1:%d"\n' % bind)
            for i in range(cfg.tunnels):
                f.write('[t%04d]\nsecret_key = "k%04d"\nlisten = "127.0.0.1:0"\n' % (i, i))
        with open(os.path.join(wd, "client.toml"), "w") as f:
            f.write('server = "127.0.0.1:%d"\n' % bind)
            for i in range(cfg.tunnels):
                f.write('[t%04d]\nsecret_key = "k%04d"\nport = %d\n' % (i, i, echo_port))
        s = procs.start("server", [os.path.join(bindir, "vorn-server"), "-c", "server.toml"])
        wait_file(s.log_path, "vorn server started")
        t0 = time.time()
        c = procs.start("client", [os.path.join(bindir, "vorn-client"), "-c", "client.toml"])
        wait_file(s.log_path, "client logged in", count=cfg.tunnels, timeout=120)
        login_s = time.time() - t0
        time.sleep(2)
        cpu0, w0 = cpu_of(c.pid, False), time.time()
        time.sleep(cfg.idle_seconds)
        cpu1, w1 = cpu_of(c.pid, False), time.time()
        out = {"tunnels": cfg.tunnels, "login_all_s": login_s,
               "idle_cpu_pct": 100 * (cpu1 - cpu0) / (w1 - w0), "window_s": w1 - w0,
               "rss_kib": status_kib(c.pid, "VmRSS"), "threads": status_kib(c.pid, "Threads"),
               "fds": sum(fd_kinds([c.pid]).values())}
        log("1000 tunnels: " + json.dumps(out))
        return out
    finally:
        procs.stop_all()


# ---- report ------------------------------------------------------------------

def fmt(v, spec):
    return "-" if v is None else spec % v


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def build_table(R):
    """Rows of (label, {path: text}, ratios) for the side-by-side table."""
    v = R["paths"]

    def g(path, key):
        return v.get(path, {}).get(key)

    def idle(path, n, key):
        return v.get(path, {}).get("idle", {}).get(str(n), {}).get(key)

    rows = []

    def row(label, vals, spec, ratios=True):
        cells = [fmt(vals.get(p), spec) for p in PATHS]
        rs = []
        for other in ("direct", "socat2", "ssh-R"):
            rs.append(fmt(ratio(vals.get("vorn"), vals.get(other)), "%.2fx") if ratios else "-")
        rows.append([label] + cells + rs)

    for s in (1, 4):
        row("bulk Gbit/s, %d stream%s" % (s, "s" if s > 1 else ""), {p: g(p, "bulk_gbps_%d" % s) for p in PATHS}, "%.2f")
    row("bulk runs stalled (of %d)" % (2 * R["config"]["repeats"]), {p: g(p, "bulk_stalls") for p in PATHS}, "%d", False)
    for s in (1, 4):
        vals = {"vorn": None}
        c = g("vorn", "cpu_s_per_gib_%d_client" % s)
        sv = g("vorn", "cpu_s_per_gib_%d_server" % s)
        vals["vorn"] = None if c is None or sv is None else c + sv
        vals["socat2"] = g("socat2", "cpu_s_per_gib_%d_relays" % s)
        a, b = g("ssh-R", "cpu_s_per_gib_%d_sshd" % s), g("ssh-R", "cpu_s_per_gib_%d_ssh" % s)
        vals["ssh-R"] = None if a is None or b is None else a + b
        row("relay CPU s/GiB, %d stream%s (all relays)" % (s, "s" if s > 1 else ""), vals, "%.3f")
        row("  vorn-client CPU s/GiB, %d stream%s" % (s, "s" if s > 1 else ""), {"vorn": c}, "%.3f")
        row("  vorn-server CPU s/GiB, %d stream%s" % (s, "s" if s > 1 else ""), {"vorn": sv}, "%.3f")
    for c in (1, 32):
        row("short visits/s, concurrency %d" % c, {p: g(p, "visits_%d" % c) for p in PATHS}, "%.0f")
        row("  p50 latency ms, concurrency %d" % c, {p: g(p, "p50_ms_%d" % c) for p in PATHS}, "%.3f")
        row("  p99 latency ms, concurrency %d" % c, {p: g(p, "p99_ms_%d" % c) for p in PATHS}, "%.3f")
        row("  TCP segments per visit, concurrency %d" % c, {p: g(p, "segments_per_visit_%d" % c) for p in PATHS},
            "%.1f")
        floor = g("direct", "floor3_visits_%d" % c)
        row("  direct, 3 connections per visit: visits/s, c %d" % c, {"direct": floor}, "%.0f", False)
        row("    p50 / p99 ms", {"direct": None if floor is None else "%.3f / %.3f" % (
            g("direct", "floor3_p50_ms_%d" % c), g("direct", "floor3_p99_ms_%d" % c))}, "%s", False)
    for n in (R["config"]["idle_small"], R["config"]["idle_big"]):
        vals = {"vorn": idle("vorn", n, "mem_kib_per_conn_client"),
                "socat2": idle("socat2", n, "mem_kib_per_conn_relays")}
        a, b = idle("ssh-R", n, "mem_kib_per_conn_sshd"), idle("ssh-R", n, "mem_kib_per_conn_ssh")
        vals["ssh-R"] = None if a is None or b is None else a + b
        row("relay memory KiB per idle conn, %d conns (vorn: client)" % n, vals, "%.1f")
        row("  vorn-server KiB per idle conn, %d" % n, {"vorn": idle("vorn", n, "mem_kib_per_conn_server")}, "%.1f")
        row("  kernel TCP buffer KiB per conn, %d" % n,
            {p: idle(p, n, "kernel_tcp_mem_kib_per_conn") for p in PATHS}, "%.2f")
        row("  kernel slab KiB per conn, %d" % n,
            {p: idle(p, n, "kernel_slab_kib_per_conn") for p in PATHS}, "%.1f")
        row("  TCP sockets per conn, %d" % n, {p: idle(p, n, "tcp_sockets_per_conn") for p in PATHS}, "%.1f", False)
        row("  vorn-client descriptors per relay, %d" % n, {"vorn": idle("vorn", n, "fds_per_conn_client")}, "%.2f")
        row("  conns opened of %d" % n, {p: idle(p, n, "open") for p in PATHS}, "%d", False)
    t = R.get("tunnels") or {}
    row("1000 tunnels idle: client CPU %", {"vorn": t.get("idle_cpu_pct")}, "%.3f")
    row("1000 tunnels idle: client RSS MiB", {"vorn": None if not t else t["rss_kib"] / 1024}, "%.1f")
    return rows


HEAD = ["figure"] + PATHS + ["vorn/direct", "vorn/socat2", "vorn/ssh-R"]


def text_table(rows):
    w = [max(len(str(r[i])) for r in rows + [HEAD]) for i in range(len(HEAD))]
    lines = ["  ".join(str(c).ljust(w[i]) if i == 0 else str(c).rjust(w[i]) for i, c in enumerate(r))
             for r in [HEAD] + rows]
    lines.insert(1, "-" * len(lines[0]))
    return "\n".join(lines)


def md_table(rows):
    out = ["| " + " | ".join(HEAD) + " |", "|" + "---|" * len(HEAD)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def targets(R):
    v = R["paths"]
    g = lambda p, k: v.get(p, {}).get(k)
    out = []

    def check(name, value, ok, detail):
        out.append((name, "-" if value is None else ("HOLDS" if ok else "MISSES"), detail))

    for s in (1, 4):
        r = ratio(g("vorn", "bulk_gbps_%d" % s), g("direct", "bulk_gbps_%d" % s))
        check("bulk %d stream(s) >= 0.7x direct" % s, r, r is not None and r >= 0.7, fmt(r, "%.2fx"))
    c = g("vorn", "cpu_s_per_gib_1_client")
    check("vorn-client CPU <= 0.2 s/GiB (1 stream)", c, c is not None and c <= 0.2, fmt(c, "%.3f s/GiB"))
    r = ratio(g("vorn", "visits_32"), g("direct", "visits_32"))
    floor = ratio(g("direct", "floor3_visits_32"), g("direct", "visits_32"))
    check("short visits/s at concurrency 32 >= 0.4x direct", r, r is not None and r >= 0.4,
          "%s (three direct connections per visit: %s)" % (fmt(r, "%.2fx"), fmt(floor, "%.2fx")))
    p = g("vorn", "p50_ms_1")
    check("p50 at concurrency 1 <= 0.5 ms", p, p is not None and p <= 0.5, fmt(p, "%.3f ms"))
    p = g("vorn", "p99_ms_1")
    check("p99 at concurrency 1 <= 2 ms", p, p is not None and p <= 2, fmt(p, "%.3f ms"))
    big = R["config"]["idle_big"]
    for n in (R["config"]["idle_small"], big):
        m = v.get("vorn", {}).get("idle", {}).get(str(n), {}).get("mem_kib_per_conn_client")
        check("client RSS per idle relay <= 10 KiB (%d)" % n, m, m is not None and m <= 10, fmt(m, "%.2f KiB"))
    h = v.get("vorn", {}).get("idle", {}).get(str(big), {})
    check("%d concurrent relays on one client" % big, h.get("open"), h.get("open") == big,
          "%s open, %s descriptors per relay, %s threads" % (h.get("open"), fmt(h.get("fds_per_conn_client"), "%.2f"),
                                                           h.get("threads_client")))
    t = R.get("tunnels") or {}
    check("1000 tunnels idle < 1% of a core", t.get("idle_cpu_pct"),
          t.get("idle_cpu_pct") is not None and t["idle_cpu_pct"] < 1, fmt(t.get("idle_cpu_pct"), "%.3f %%"))
    return out


def plot(R, out):
    v = R["paths"]
    g = lambda p, k: v.get(p, {}).get(k)
    dat = os.path.join(out, "plot.dat")
    with open(dat, "w") as f:
        f.write("# path bulk1 bulk4 visits1 visits32 p50 p99 mem\n")
        big = str(R["config"]["idle_small"])
        for p in PATHS:
            idle = v.get(p, {}).get("idle", {}).get(big, {})
            mem = {"direct": 0, "vorn": idle.get("mem_kib_per_conn_client"),
                   "socat2": idle.get("mem_kib_per_conn_relays"),
                   "ssh-R": (idle.get("mem_kib_per_conn_sshd") or 0) + (idle.get("mem_kib_per_conn_ssh") or 0)}[p]
            vals = [g(p, "bulk_gbps_1"), g(p, "bulk_gbps_4"), g(p, "visits_1"), g(p, "visits_32"),
                    g(p, "p50_ms_1"), g(p, "p99_ms_1"), mem]
            f.write(p + " " + " ".join("%g" % (x or 0) for x in vals) + "\n")
    gp = os.path.join(out, "plot.gp")
    with open(gp, "w") as f:
        f.write("""set terminal pngcairo size 1400,900 font ",11"
set output '%s'
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key top right
set grid ytics
set yrange [0:*]
set multiplot layout 2,2 title "vorn vs alternatives on 127.0.0.1 (%s)"
set title "bulk throughput (iperf3), Gbit/s"
plot '%s' using 2:xtic(1) title "1 stream", '' using 3 title "4 streams"
set title "short visits per second (connect, 64 B each way, close)"
set logscale y
set yrange [10:*]
plot '%s' using 4:xtic(1) title "concurrency 1", '' using 5 title "concurrency 32"
set yrange [0.01:*]
set key top left
set title "visit latency at concurrency 1, ms (log scale)"
plot '%s' using 6:xtic(1) title "p50", '' using 7 title "p99"
unset logscale y
set yrange [0:*]
set title "relay memory per idle connection (%s conns), KiB"
plot '%s' using 8:xtic(1) title "user-space relays" lc rgb "#884400"
unset multiplot
""" % (os.path.join(out, "benchmarks.png"), R["date"], dat, dat, dat, R["config"]["idle_small"], dat))
    subprocess.run(["gnuplot", gp], check=False, timeout=60)


class Config:
    def __init__(self, a, nofile):
        self.repeats = a.repeats
        self.bulk_seconds = a.bulk_seconds
        self.visit_seconds = a.visit_seconds
        self.idle_small = a.idle_small
        # A relay holds two descriptors in each of vorn-client and
        # vorn-server; the rest of the budget is the processes' own.
        self.idle_big = min(a.idle_big, (nofile - 200) // 2)
        self.tunnels = a.tunnels
        self.idle_seconds = a.idle_seconds
        self.skip = set(a.skip.split(",")) if a.skip else set()

    def idle_sizes(self, path):
        # socat forks a process per connection: the big size would need
        # 2 x idle_big processes on a shared machine.
        if path == "socat2":
            return [self.idle_small]
        return [self.idle_small, self.idle_big]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build")
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--out", default="build/bench-out")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--bulk-seconds", type=int, default=3)
    ap.add_argument("--visit-seconds", type=float, default=3)
    ap.add_argument("--idle-small", type=int, default=1000)
    ap.add_argument("--idle-big", type=int, default=10000)
    ap.add_argument("--tunnels", type=int, default=1000)
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--skip", default="", help="comma-separated paths to leave out")
    a = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # children inherit it
    cfg = Config(a, hard)
    os.makedirs(a.out, exist_ok=True)
    bindir = os.path.abspath(a.bin)
    loadgen = os.path.abspath(a.loadgen)
    work = tempfile.mkdtemp(prefix="vorn-bench-")
    os.chmod(work, 0o700)
    started = time.time()
    R = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "kernel": platform.release(),
         "cpu": cpu_model(), "cores": os.cpu_count(), "loadavg_start": os.getloadavg(),
         "nofile_limit": hard,
         "config": {"repeats": cfg.repeats, "bulk_seconds": cfg.bulk_seconds, "visit_seconds": cfg.visit_seconds,
                    "idle_small": cfg.idle_small, "idle_big": cfg.idle_big, "tunnels": cfg.tunnels,
                    "idle_seconds": cfg.idle_seconds},
         "versions": versions(), "paths": {}}
    log("work dir %s, descriptor limit %d, load %.2f %.2f %.2f" % ((work, hard) + os.getloadavg()))
    svc = Procs(work)
    try:
        echo_port = free_port()
        svc.start("echo", [loadgen, "echo", str(echo_port)])
        wait_port(echo_port)
        services = {"iperf": 0, "echo": echo_port}
        for name in PATHS:
            if name in cfg.skip:
                continue
            wd = os.path.join(work, name)
            os.makedirs(wd)
            procs = Procs(wd)
            path = {"direct": lambda: Direct(name, procs, services),
                    "vorn": lambda: Vorn(name, procs, services, bindir),
                    "socat2": lambda: Socat2(name, procs, services),
                    "ssh-R": lambda: SshR(name, procs, services)}[name]()
            try:
                path.start()
                log("%s: measuring (%s)" % (name, json.dumps(path.info)))
                R["paths"][name] = measure_path(path, cfg, loadgen)
            except Exception as e:  # one broken path must not lose the others
                log("%s FAILED: %r" % (name, e))
                R["paths"][name] = {"error": repr(e)}
            finally:
                procs.stop_all()
        if "tunnels" not in cfg.skip and "vorn" not in cfg.skip:
            try:
                R["tunnels"] = idle_tunnels(cfg, bindir, work, echo_port)
            except Exception as e:
                log("idle tunnels FAILED: %r" % e)
    finally:
        svc.stop_all()
    R["loadavg_end"] = os.getloadavg()
    R["elapsed_s"] = time.time() - started
    rows = build_table(R)
    tt = text_table(rows)
    tg = targets(R)
    tg_text = "\n".join("  %-50s %-7s %s" % t for t in tg)
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(R, f, indent=1)
    with open(os.path.join(a.out, "table.txt"), "w") as f:
        f.write(tt + "\n\nTargets:\n" + tg_text + "\n")
    with open(os.path.join(a.out, "table.md"), "w") as f:
        f.write(md_table(rows) + "\n\n| target | status | measured |\n|---|---|---|\n")
        f.write("\n".join("| %s | %s | %s |" % t for t in tg) + "\n")
    plot(R, os.path.abspath(a.out))
    cipher = R["paths"].get("ssh-R", {}).get("info", {}).get("cipher", "?")
    print()
    print("vorn benchmark, %s, kernel %s, %s x %d, load %.2f at start, %.2f at end, %.0f s" % (
        R["date"], R["kernel"], R["cpu"], R["cores"], R["loadavg_start"][0], R["loadavg_end"][0], R["elapsed_s"]))
    print("medians of %d runs; ssh-R cipher %s; idle sizes %d and %d (descriptor limit %d)" % (
        cfg.repeats, cipher, cfg.idle_small, cfg.idle_big, hard))
    print(tt)
    print("\nTargets:")
    print(tg_text)
    print("\nresults in %s" % os.path.abspath(a.out))
    shutil.rmtree(work, ignore_errors=True)
    return 0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def versions():
    out = {}
    for name, args in (("iperf3", ["iperf3", "--version"]), ("socat", ["socat", "-V"]), ("ssh", ["ssh", "-V"])):
        try:
            r = subprocess.run(args, capture_output=True, text=True, timeout=10)
            text = (r.stdout + r.stderr).strip().splitlines()
            out[name] = next((l for l in text if "version" in l.lower() or "OpenSSH" in l), text[0] if text else "")
        except (OSError, subprocess.TimeoutExpired):
            out[name] = "?"
    return out


def report_only(out):
    """Rebuilds the table and plot from an earlier results.json."""
    with open(os.path.join(out, "results.json")) as f:
        R = json.load(f)
    rows = build_table(R)
    print(text_table(rows))
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write(md_table(rows) + "\n\n| target | status | measured |\n|---|---|---|\n")
        f.write("\n".join("| %s | %s | %s |" % t for t in targets(R)) + "\n")
    plot(R, os.path.abspath(out))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        report_only(sys.argv[2])
        sys.exit(0)
    sys.exit(main())
