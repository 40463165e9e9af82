"""A server that dies and comes back: the client waits with the backoff
and the tunnel works again."""

import hashlib
import json
import os
import signal
import unittest

from harness import TunnelCase, echo_visit


class Reconnect(TunnelCase):
    def test_server_killed_and_restarted(self):
        server = self.start_server()
        client = self.start_client()
        client.wait_line("connected to server")
        server.signal(signal.SIGKILL)
        server.wait()
        client.wait_line('"error": "session closed"')
        # While the server is down the waits grow 1, 2, ...; one session's end
        # put them back to 1.
        client.wait_line("reconnecting", count=3, timeout=10)
        server.stop()
        self.procs.remove(server)
        self.start_server()
        client.wait_line("connected to server", count=2, timeout=15)
        backoffs = [json.loads(l[l.index("{"):])["backoff"] for l in client.lines() if " reconnecting " in l]
        self.assertGreaterEqual(len(backoffs), 3)
        self.assertEqual(backoffs, [1, 2, 4, 8, 16, 30, 30][:len(backoffs)])
        payload = os.urandom(1 << 20)
        self.assertEqual(echo_visit(self.visit_port, payload), hashlib.sha256(payload).hexdigest())


if __name__ == "__main__":
    unittest.main()
