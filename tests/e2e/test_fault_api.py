"""orinth_api with clients that stop reading or vanish in the middle of an answer, or before a
long execution ends: the others are served meanwhile, and no socket or child process is left."""
import json
import os
import resource
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from api_support import ApiServer, free_port, server_env, wait_for
from proc_support import children, open_descriptors
from support import program, run_main

server = None
HEALTH_REQUEST = b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n"
UI_REQUEST = b"GET /ui HTTP/1.1\r\nHost: t\r\n\r\n"


def setUpModule():
    global server
    server = ApiServer()


def tearDownModule():
    server.close()


def reset(sock):
    """Closes with a reset instead of an orderly end, as a crashed client would."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def served_quickly(test):
    """Health and validation answers while the hostile clients hang on."""
    for _ in range(10):
        started = time.monotonic()
        test.assertEqual(server.request("GET", "/health", timeout=30)[0], 200)
        test.assertLess(time.monotonic() - started, 10)
    status, _, body = server.post_json("/validate", {"code": ""}, timeout=30)
    test.assertEqual((status, body), (200, b'{"action_nodes":0,"roots":0,"valid":true}'))


class AbandonedAnswers(unittest.TestCase):
    def setUp(self):
        served_quickly(self)
        self.baseline = open_descriptors(server.process.pid)

    def tearDown(self):
        # Every connection the server held for the hostile clients is closed again.
        pid = server.process.pid
        self.assertTrue(wait_for(lambda: open_descriptors(pid) <= self.baseline, timeout=30),
                        f"{open_descriptors(pid)} descriptors, {self.baseline} before")
        self.assertIsNone(server.process.poll())

    def test_clients_that_stop_reading_hold_up_no_one(self):
        # Each asks for far more than the socket buffers hold and never reads: the server's
        # writes to them stall.
        stalled = []
        for _ in range(4):
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.sendall(UI_REQUEST * 300)
            stalled.append(sock)
        try:
            served_quickly(self)
            # A stalled reader still gets a whole, correct answer once it reads again.
            sock = stalled[0]
            sock.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                self.assertTrue(chunk)
                head += chunk
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head[:80])
        finally:
            for sock in stalled:
                reset(sock)
        served_quickly(self)

    def test_clients_that_vanish_mid_answer(self):
        def vanish(index):
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(UI_REQUEST * 40 + HEALTH_REQUEST)
            sock.settimeout(30)
            got = 0
            while got < 1000 + index * 997:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                got += len(chunk)
            if index % 2:
                reset(sock)
            else:
                sock.close()

        threads = [threading.Thread(target=vanish, args=(i,)) for i in range(40)]
        for thread in threads:
            thread.start()
        served_quickly(self)
        for thread in threads:
            thread.join(timeout=60)
        served_quickly(self)

    def test_client_gone_before_its_execution_ends(self):
        code = ("§ROOT 0x1 { §ACT 0x2 { ::META { _safety: \"l0\" } ::EXEC<SHELL> { sleep 1; echo done } "
                "::OUT { $a: Type<Map> } } }")
        body = json.dumps({"code": code}).encode()
        request = (b"POST /execute HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(body)) + body
        for index in range(6):
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(request)
            if index % 2:
                reset(sock)
            else:
                sock.close()
        served_quickly(self)
        # The executions end by themselves and their guests are reaped.
        pid = server.process.pid
        self.assertTrue(wait_for(lambda: children(pid) == {}, timeout=60), children(pid))
        status, _, answer = server.post_json("/execute", {"code": code}, timeout=60)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(answer)["ledger"]["$a"]["stdout"], "done")


class OutOfDescriptors(unittest.TestCase):
    # UndefinedBehaviorSanitizer checks a pointer's dynamic type by probing memory through a pipe;
    # with no descriptor left that probe fails and it reports a bad pointer that is not there.
    @unittest.skipIf("undefined" in os.environ.get("ORINTH_SANITIZE", ""),
                     "the type checks of UndefinedBehaviorSanitizer need free descriptors themselves")
    def test_server_goes_on_after_running_out_of_descriptors(self):
        port = free_port()
        limit = 48

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen([program("orinth_api")], stdout=out, stderr=subprocess.STDOUT,
                                       env=server_env({"ORINTH_PORT": str(port)}), preexec_fn=low_limit)
            try:
                self.assertTrue(wait_for(lambda: _accepts(port), timeout=30))
                # Far more connections than the server may hold descriptors: some wait unaccepted.
                held = [socket.create_connection(("127.0.0.1", port)) for _ in range(limit * 2)]
                try:
                    time.sleep(1)
                    # An execution needs pipes it cannot have now: it fails as a node, not as a crash.
                    code = ("§ROOT 0x1 { §ACT 0x2 { ::META { _safety: \"l0\" } ::EXEC<SHELL> { echo ok } "
                            "::OUT { $a: Type<Map> } } }")
                    body = json.dumps({"code": code}).encode()
                    held[0].sendall(b"POST /execute HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
                    held[0].settimeout(60)
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        chunk = held[0].recv(65536)
                        self.assertTrue(chunk, answer)
                        answer += chunk
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:100])
                finally:
                    for sock in held:
                        reset(sock)
                self.assertIsNone(process.poll())
                # With the descriptors back, everything works again.
                def healthy():
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                            sock.sendall(HEALTH_REQUEST)
                            return sock.recv(64).startswith(b"HTTP/1.1 200 OK")
                    except OSError:
                        return False
                self.assertTrue(wait_for(healthy, timeout=30))
                with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                    sock.sendall(b"POST /execute HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                 b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                    answer = b""
                    while chunk := sock.recv(65536):
                        answer += chunk
                log = json.loads(answer.partition(b"\r\n\r\n")[2])
                self.assertEqual(log["ledger"]["$a"]["stdout"], "ok")
            finally:
                process.terminate()
                process.wait(timeout=30)


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    run_main()
