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

from api_support import ApiServer, free_port, server_env, split_response, wait_for
from proc_support import leftovers, open_descriptors
from support import program, run_main

server = None
HEALTH_REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
UI_REQUEST = b"GET /ui HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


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
        request = (b"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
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
        self.assertTrue(wait_for(lambda: leftovers(pid, settle=0) == {}, timeout=60), leftovers(pid, settle=0))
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
                    held[0].sendall(b"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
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
                    sock.sendall(b"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                    answer = b""
                    while chunk := sock.recv(65536):
                        answer += chunk
                log = json.loads(answer.partition(b"\r\n\r\n")[2])
                self.assertEqual(log["ledger"]["$a"]["stdout"], "ok")
            finally:
                process.terminate()
                process.wait(timeout=30)


def bomb_program(depth, size=100_000):
    """A TEXT node that holds a long string, and a condition that doubles it `depth` times."""
    tree = "$s"
    for _ in range(depth):
        tree = f"({tree}+{tree})"
    return (f"§ROOT 0x1 {{ §ACT 0xA {{ ::META {{ _safety: \"l0\" }} ::EXEC<TEXT> {{ {'x' * size} }} "
            f"::OUT {{ $s: Type<String> }} }}\n"
            f"§ACT 0xB {{ ::IN {{ $i: Ref($s) }} ::CONDITION {{ {tree} }} ::EXEC<TEXT> {{ never }} }} }}")


def limit_memory(megabytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return apply


def health_time(port):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(HEALTH_REQUEST)
        assert sock.recv(64).startswith(b"HTTP/1.1 200 OK")
    return time.monotonic() - started


@unittest.skipIf(os.environ.get("ORINTH_SANITIZE"), "sanitizers reserve more address space than the limit allows")
class HostileRequests(unittest.TestCase):
    """Requests built to exhaust or block the server, against one under a memory limit."""

    @classmethod
    def setUpClass(cls):
        # glibc reserves 64 MiB of address space for each thread's own heap, up to eight per core:
        # on a machine with many cores that alone nears the limit, which is meant for what the
        # server really holds, so the server keeps to two heaps.
        cls.server = ApiServer(env={"ORINTH_MAX_CONNECTIONS": "8", "ORINTH_HEADER_TIMEOUT": "2",
                                    "ORINTH_BODY_TIMEOUT": "2", "MALLOC_ARENA_MAX": "2"},
                               preexec_fn=limit_memory(1536))
        status, _, answer = cls.server.post_json("/execute", {"code": "§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { kept } "
                                                              "::OUT { $k: Type<String> } } }"})
        cls.earlier = json.loads(answer)["sys"]["execution_id"]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def tearDown(self):
        # Whatever the attack, the server is up and still holds the logs from before.
        self.assertIsNone(self.server.process.poll(), self.server.stderr_text()[-2000:])
        status, _, answer = self.server.post_json("/inspect", {"execution_id": self.earlier})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(answer)["ledger"]["$k"], "kept")

    def test_readers_that_never_read_a_large_log_share_one_copy(self):
        # A log of about 120 MB (a 60 MB result, in the trace and in the ledger); fourteen clients
        # ask for it and read nothing. Copied per answer they would need 1.7 GB, over the limit.
        status, _, answer = self.server.post_json("/execute", {"code": (
            "§ROOT 0x1 { §ACT 0x2 { ::META { _safety: \"l0\" } ::EXEC<PYTHON> { return 'x' * 60000000 } "
            "::OUT { $big: Type<String> } } }")}, timeout=300)
        self.assertEqual(status, 200, answer[:300])
        execution_id = json.loads(answer)["sys"]["execution_id"]
        del answer
        stalled = [socket.create_connection(("127.0.0.1", self.server.port), timeout=30) for _ in range(14)]
        try:
            for sock in stalled:
                sock.sendall(f"GET /inspect/{execution_id} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            time.sleep(2)
            self.assertLess(health_time(self.server.port), 2)
            with open(f"/proc/{self.server.process.pid}/status") as status_file:
                rss_mb = int(next(line for line in status_file if line.startswith("VmRSS")).split()[1]) >> 10
            self.assertLess(rss_mb, 900, "the log was copied per answer")
        finally:
            for sock in stalled:
                sock.close()

    def test_evaluation_bomb_is_an_evaluation_error_and_health_stays_prompt(self):
        answers = []

        def bomb():
            answers.append(self.server.post_json("/execute", {"code": bomb_program(14)}, timeout=120))

        threads = [threading.Thread(target=bomb) for _ in range(2)]
        for thread in threads:
            thread.start()
        slowest = max(health_time(self.server.port) for _ in range(20))
        for thread in threads:
            thread.join(timeout=120)
        self.assertLess(slowest, 1.0)
        self.assertEqual(len(answers), 2)
        for status, _, answer in answers:
            self.assertEqual(status, 200)
            log = json.loads(answer)
            node = next(entry for entry in log["trace"] if entry["node"] == "0xB")
            self.assertEqual(node["status"], "ERROR")
            self.assertIn("Evaluation limit exceeded: a value would be larger than 16777216 bytes",
                          json.dumps(node))

    def test_slow_clients_are_dropped_and_the_rest_served(self):
        # Half-open requests: a header that never ends, and a body that never comes.
        slow = []
        for index in range(6):
            sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
            if index % 2:
                sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            else:
                sock.sendall(b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{")
            slow.append(sock)
        try:
            self.assertLess(health_time(self.server.port), 1.0)
            started = time.monotonic()
            for sock in slow:
                # Dropped after the deadline: the server closes (a 400/408 or nothing at all).
                while sock.recv(4096):
                    pass
            self.assertLess(time.monotonic() - started, 8)
        finally:
            for sock in slow:
                sock.close()

    def test_connections_beyond_the_cap_are_refused_but_health_answers(self):
        idle = [socket.create_connection(("127.0.0.1", self.server.port)) for _ in range(8)]
        try:
            time.sleep(0.2)
            refused = self.server.raw(b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      b"Content-Length: 11\r\n\r\n{\"code\":\"\"}")
            status, headers, body = split_response(refused)
            self.assertEqual(status, "HTTP/1.1 503 Service Unavailable")
            self.assertEqual(body, b'{"error":"too many connections"}')
            self.assertLess(health_time(self.server.port), 1.0)
        finally:
            for sock in idle:
                sock.close()
        self.assertTrue(wait_for(lambda: self.server.post_json("/validate", {"code": ""})[0] == 200, timeout=10))

    def test_progress_lines_to_a_reader_that_never_reads(self):
        # Standard output is a pipe nobody reads: the progress lines of a long program overflow it.
        reader, writer = os.pipe()
        port = free_port()
        process = subprocess.Popen([program("orinth_api")], stdout=writer, stderr=subprocess.DEVNULL,
                                   env=server_env({"ORINTH_PORT": str(port)}))
        os.close(writer)
        try:
            self.assertTrue(wait_for(lambda: _accepts(port), timeout=30))
            # Long intents make the lines outgrow what the server may queue for a slow reader.
            intent = "i" * 400
            nodes = " ".join(f"§ACT 0x{index:X} {{ ::META {{ _intent: \"{intent}\" }} ::EXEC<TEXT> {{ line {index} }} }}"
                             for index in range(1, 3001))
            body = json.dumps({"code": "§ROOT 0x0 { " + nodes + " }"}).encode()
            with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                sock.sendall(b"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                answer = b""
                while chunk := sock.recv(65536):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:200])
            self.assertEqual(json.loads(answer.partition(b"\r\n\r\n")[2])["sys"]["global_status"], "SUCCESS")
            self.assertLess(health_time(port), 1.0)
            # Once the reader reads, it learns how many lines it missed.
            os.set_blocking(reader, False)
            seen = b""
            deadline = time.monotonic() + 10
            expected = b"console lines dropped: the reader is slow\n"
            while expected not in seen and time.monotonic() < deadline:
                try:
                    seen += os.read(reader, 1 << 20)
                except BlockingIOError:
                    time.sleep(0.05)
            self.assertTrue(expected in seen, seen[-500:])
        finally:
            process.terminate()
            process.wait(timeout=30)
            os.close(reader)


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    run_main()
