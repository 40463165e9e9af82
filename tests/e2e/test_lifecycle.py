"""Start and stop of the foreground run under signals."""

import signal
import time
import unittest

from harness import TunnelCase


class Lifecycle(TunnelCase):
    def test_sigterm_stops_promptly_with_status_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                client = self.start_client()  # no server: the worker keeps redialling
                client.wait_line("vorn client starting")
                client.wait_line("reconnecting")
                start = time.time()
                client.signal(sig)
                self.assertEqual(client.wait(), 0)
                self.assertLess(time.time() - start, 1.0)
                lines = client.lines()
                self.assertTrue(lines[-1].endswith(" INFO vorn client stopped"), lines[-1])
                self.assertIn('"tunnels": ["web"]', lines[0])
                client.stop()
                self.procs.remove(client)

    def test_second_signal_during_stop_is_absorbed(self):
        self.start_server()
        client = self.start_client()
        client.wait_line("connected to server")
        client.signal(signal.SIGTERM)
        client.signal(signal.SIGINT)
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(), 0)
        self.assertEqual(sum("vorn client stopped" in l for l in client.lines()), 1)

    def test_rejected_login_is_final_and_the_process_stays_up(self):
        server = self.start_server()
        client = self.start_client(secret="wrong-secret")
        line = client.wait_line("fatal error, not reconnecting")[0]
        self.assertIn('"reason": "login rejected: ', line)
        time.sleep(1.5)  # a wrong retry would come after the 1 s backoff
        self.assertIsNone(client.p.poll())
        self.assertEqual(len(server.wait_line("login rejected")), 1)
        self.assertFalse([l for l in client.lines() if "INFO reconnecting" in l])
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(), 0)
        self.assertTrue(client.lines()[-1].endswith("vorn client stopped"))


if __name__ == "__main__":
    unittest.main()
