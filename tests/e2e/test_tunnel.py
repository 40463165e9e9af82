"""Visits through the real server and client: HTTP, bulk, concurrency."""

import hashlib
import os
import signal
import socket
import subprocess
import threading
import unittest

from harness import TunnelCase, echo_visit


class Tunnel(TunnelCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.client = self.start_client()
        self.client.wait_line("connected to server")

    def test_http_request_with_curl(self):
        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("hello through the tunnel\n")
        self.echo.close()
        port = self.echo.port
        http = subprocess.Popen(["python3", "-m", "http.server", str(port), "--bind", "127.0.0.1"], cwd=www,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(50):
                out = subprocess.run(["curl", "-s", "-m", "5", "http://127.0.0.1:%d/index.html" % self.visit_port],
                                     capture_output=True)
                if out.stdout:
                    break
            self.assertEqual(out.stdout.decode(), "hello through the tunnel\n")
        finally:
            http.kill()
            http.wait()
        self.client.wait_line("tunnel disconnected")

    def test_100_mib_both_ways_intact(self):
        payload = os.urandom(100 << 20)
        self.assertEqual(echo_visit(self.visit_port, payload), hashlib.sha256(payload).hexdigest())
        connected = self.client.wait_line("tunnel connected")[0]
        src = connected[connected.index('"src"'):]
        self.assertTrue(self.client.wait_line("tunnel disconnected")[0].endswith(src))

    def test_50_concurrent_visitors(self):
        results = {}

        def visit(i):
            payload = os.urandom(256 << 10) + bytes([i])
            results[i] = echo_visit(self.visit_port, payload) == hashlib.sha256(payload).hexdigest()

        threads = [threading.Thread(target=visit, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(results, {i: True for i in range(50)})
        self.client.wait_line("tunnel disconnected", count=50)

    def test_local_service_down_is_reported(self):
        self.echo.close()
        with socket.create_connection(("127.0.0.1", self.visit_port), timeout=10) as s:
            self.assertEqual(s.recv(1), b"")  # closed without data
        line = self.client.wait_line("dial local service failed")[0]
        self.assertIn('"addr": "127.0.0.1:%d", "error": "dial tcp 127.0.0.1:%d: connect: Connection refused"'
                      % (self.echo.port, self.echo.port), line)

    def test_sigterm_during_traffic(self):
        payload = os.urandom(64 << 20)
        t = threading.Thread(target=lambda: echo_visit(self.visit_port, payload))
        t.daemon = True
        t.start()
        self.client.wait_line("tunnel connected")
        self.client.signal(signal.SIGTERM)
        self.assertEqual(self.client.wait(), 0)
        self.assertTrue(self.client.lines()[-1].endswith("vorn client stopped"))


if __name__ == "__main__":
    unittest.main()
