"""orinth_api time limits: a half-sent request or an idle connection is dropped after the read
time-out (30 s), while an accepted execution may run for as long as it needs."""
import json
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from api_support import ApiServer, held_program, wait_for
from support import run_main

READ_TIMEOUT = 30


def wait_closed(sock, since, limit):
    """Seconds from `since` until the server closed `sock` (reading gives end of stream), or None."""
    sock.settimeout(max(0.1, since + limit - time.monotonic()))
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    return time.monotonic() - since


class Timeouts(unittest.TestCase):
    def test_stalled_and_idle_connections_are_dropped_but_executions_are_not(self):
        with ApiServer() as server:
            folder = tempfile.mkdtemp(prefix="orinth-api-long-")
            self.addCleanup(shutil.rmtree, folder, True)
            result = {}

            def execute():
                result["answer"] = server.post_json("/execute", {"code": held_program(folder, "L0NG")},
                                                    timeout=300)

            runner = threading.Thread(target=execute)
            runner.start()
            try:
                self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(folder, "started-L0NG"))))

                half_sent = socket.create_connection(("127.0.0.1", server.port))
                half_sent.sendall(b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{")
                idle = socket.create_connection(("127.0.0.1", server.port))
                idle.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertTrue(idle.recv(4096).startswith(b"HTTP/1.1 200 OK"))
                since = time.monotonic()

                closed = [wait_closed(sock, since, READ_TIMEOUT + 30) for sock in (half_sent, idle)]
                for sock in (half_sent, idle):
                    sock.close()
                self.assertNotIn(None, closed, "a stalled connection was kept open")
                # Both went only after waiting out the time-out, not at once.
                self.assertGreater(min(closed), READ_TIMEOUT / 2)
                # The execution, running since before them, is still going.
                self.assertTrue(runner.is_alive())
            finally:
                open(os.path.join(folder, "release"), "w").close()
                runner.join(timeout=120)
            status, _, body = result["answer"]
            self.assertEqual(status, 200, body)
            log = json.loads(body)
            self.assertEqual(log["ledger"], {"$done_L0NG": "L0NG"})
            self.assertGreaterEqual(log["telemetry"]["total_duration_ms"], READ_TIMEOUT * 1000)


if __name__ == "__main__":
    run_main()
